// The fixed parts of the compile script's text, as both the exact-text test
// and the fuzzer's structure check expect them: the check for bcompiler
// before any file is touched, and the loop's body after the two paths.
#ifndef QUILLMARK_TESTS_SUPPORT_EXPECTED_COMPILE_SCRIPT_H_
#define QUILLMARK_TESTS_SUPPORT_EXPECTED_COMPILE_SCRIPT_H_

namespace testing_support {

// After the list of files, up to the loop's first line.
inline constexpr char kExpectedBcompilerCheck[] =
    "if (!function_exists(\"bcompiler_write_header\") || "
    "!function_exists(\"bcompiler_write_file\") || !function_exists(\"bcompiler_write_footer\")) "
    "{\n"
    "print \"bcompiler is not loaded in this PHP (version \" . htmlspecialchars(PHP_VERSION, "
    "ENT_QUOTES, \"ISO-8859-1\") . \"): nothing was compiled.<br>\";\n"
    "} else {\n"
    "$failed = 0;\n"
    "foreach ($f as $value) {\n";

// After the source and target paths, up to the link to the compiled site.
inline constexpr char kExpectedCompileLoop[] =
    "$why = \"\";\n"
    "$in = @fopen($source, \"rb\");\n"
    "if ($in === false) {\n"
    "$why = \"the web server cannot read the source file\";\n"
    "} else {\n"
    "fclose($in);\n"
    "$mode = @fileperms($source);\n"
    "$fp = @fopen( $target , \"w\");\n"
    "if ($fp === false) {\n"
    "$why = \"the web server cannot create the compiled file\";\n"
    "} else {\n"
    "if ($mode === false || !@chmod($target, $mode & 0777)) {\n"
    "$why = \"the compiled file cannot get the source file's permissions\";\n"
    "} else if (!@bcompiler_write_header($fp)) {\n"
    "$why = \"bcompiler_write_header failed\";\n"
    "} else if (!@bcompiler_write_file($fp, $source)) {\n"
    "$why = \"bcompiler_write_file failed\";\n"
    "} else if (!@bcompiler_write_footer($fp)) {\n"
    "$why = \"bcompiler_write_footer failed\";\n"
    "}\n"
    "if (!@fclose($fp) && $why == \"\") {\n"
    "$why = \"the compiled file cannot be closed\";\n"
    "}\n"
    "if ($why != \"\") {\n"
    "@unlink($target);\n"
    "}\n"
    "}\n"
    "}\n"
    "if ($why != \"\") {\n"
    "$failed++;\n"
    "print \"Not compiled: \" . htmlspecialchars($value, ENT_QUOTES, \"ISO-8859-1\") . \": \" . "
    "$why . \".<br>\";\n"
    "}\n"
    "}\n"
    "if ($failed == 0) {\n"
    "print \"Compilation done.<br>\";\n"
    "} else {\n"
    "print \"Compilation failed for \" . $failed . \" of \" . count($f) . \" files.<br>\";\n"
    "}\n"
    "}\n";

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_EXPECTED_COMPILE_SCRIPT_H_
