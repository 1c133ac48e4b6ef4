// The compile script: the small PHP program that the local web server runs
// to have the bcompiler extension compile the selected files.
#ifndef QUILLMARK_CORE_COMPILE_SCRIPT_H_
#define QUILLMARK_CORE_COMPILE_SCRIPT_H_

#include <string>
#include <vector>

namespace quillmark {

/// Inside a PHP double-quoted string literal, `bytes` written so that PHP
/// reads back exactly those bytes: backslash, double quote and dollar sign get
/// a backslash; line feed, tab and other control bytes become escapes. Other
/// bytes, including those that are not UTF-8, are written as they are.
std::string PhpDoubleQuotedContent(const std::string& bytes);

/// A URL path with every byte but the unreserved characters and "/"
/// percent-encoded, so that no name can break a link or inject HTML.
std::string PercentEncodePath(const std::string& bytes);

/// The script's full text for the selected relative paths (in list order).
std::string CompileScriptText(const std::vector<std::string>& selected_files,
                              const std::string& site_folder_name,
                              const std::string& output_folder_name,
                              const std::string& site_url_path);

/// Creates or truncates the file at `path` and writes the script into it.
/// The first failed write or close throws a FileError naming the path.
void WriteCompileScript(const std::string& path,
                        const std::vector<std::string>& selected_files,
                        const std::string& site_folder_name,
                        const std::string& output_folder_name,
                        const std::string& site_url_path);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_COMPILE_SCRIPT_H_
