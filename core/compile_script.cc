#include "core/compile_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/built_in_values.h"
#include "core/file_error.h"
#include "core/file_writer.h"
#include "core/path_rules.h"

namespace quillmark {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHexByte(unsigned char byte, std::string* out) {
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 0x0F]);
}

// The short escapes that every PHP 5 release reads alike. "\e", "\v" and
// "\f" are left out: older releases keep them as two bytes, so a name
// holding those bytes would reach bcompiler as another name.
const char* ShortEscapeFor(unsigned char byte) {
  switch (byte) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '$':
      return "\\$";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

bool IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

bool IsUnreservedOrSlash(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
         byte == '/';
}

void AppendLine(const std::string& line, std::string* text) {
  text->append(line);
  text->push_back('\n');
}

}  // namespace

std::string PhpDoubleQuotedContent(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (const char* escape = ShortEscapeFor(byte)) {
      out.append(escape);
    } else if (IsControlByte(byte)) {
      // Always two digits: PHP's \x reads one or two, so a single digit
      // followed by a hex-looking character would swallow that character.
      out.append("\\x");
      AppendHexByte(byte, &out);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncodePath(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (IsUnreservedOrSlash(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      AppendHexByte(byte, &out);
    }
  }
  return out;
}

std::string CompileScriptText(const std::vector<std::string>& selected_files,
                              const std::string& site_folder_name,
                              const std::string& output_folder_name,
                              const std::string& site_url_path) {
  // Written for every PHP 5 release from 5.0 on: no closures, no short
  // arrays, no function newer than 5.0. Every failure is caught and named
  // rather than left to PHP's warnings, which would show in the page.
  const std::string source = "\"../" + PhpDoubleQuotedContent(site_folder_name) + "/$value\"";
  const std::string target = "\"../" + PhpDoubleQuotedContent(output_folder_name) + "/$value\"";
  // Single-byte, so that a name that is not UTF-8 is escaped rather than
  // dropped.
  const std::string html_escape_args = ", ENT_QUOTES, \"ISO-8859-1\")";
  std::string text;
  AppendLine("<?php", &text);
  // Without it a script with no files would warn in foreach.
  AppendLine("$f = array();", &text);
  for (const std::string& file : selected_files) {
    AppendLine("$f[]=\"" + PhpDoubleQuotedContent(file) + "\";", &text);
  }
  // Checked before any file is touched: without bcompiler the first call
  // would be a fatal error after the compiled file was already emptied.
  AppendLine(
      "if (!function_exists(\"bcompiler_write_header\") || "
      "!function_exists(\"bcompiler_write_file\") || "
      "!function_exists(\"bcompiler_write_footer\")) {",
      &text);
  AppendLine(
      "print \"bcompiler is not loaded in this PHP (version \" . htmlspecialchars(PHP_VERSION" +
          html_escape_args + " . \"): nothing was compiled.<br>\";",
      &text);
  AppendLine("} else {", &text);
  AppendLine("$failed = 0;", &text);
  AppendLine("foreach ($f as $value) {", &text);
  AppendLine("$source = " + source + ";", &text);
  AppendLine("$target = " + target + ";", &text);
  AppendLine("$why = \"\";", &text);
  AppendLine("$in = @fopen($source, \"rb\");", &text);
  AppendLine("if ($in === false) {", &text);
  AppendLine("$why = \"the web server cannot read the source file\";", &text);
  AppendLine("} else {", &text);
  AppendLine("fclose($in);", &text);
  AppendLine("$mode = @fileperms($source);", &text);
  AppendLine("$fp = @fopen( $target , \"w\");", &text);
  AppendLine("if ($fp === false) {", &text);
  AppendLine("$why = \"the web server cannot create the compiled file\";", &text);
  AppendLine("} else {", &text);
  // Before anything is written: a private source must never have a
  // readable compiled form, not even for a moment.
  AppendLine("if ($mode === false || !@chmod($target, $mode & 0777)) {", &text);
  AppendLine("$why = \"the compiled file cannot get the source file's permissions\";", &text);
  AppendLine("} else if (!@bcompiler_write_header($fp)) {", &text);
  AppendLine("$why = \"bcompiler_write_header failed\";", &text);
  AppendLine("} else if (!@bcompiler_write_file($fp, $source)) {", &text);
  AppendLine("$why = \"bcompiler_write_file failed\";", &text);
  AppendLine("} else if (!@bcompiler_write_footer($fp)) {", &text);
  AppendLine("$why = \"bcompiler_write_footer failed\";", &text);
  AppendLine("}", &text);
  AppendLine("if (!@fclose($fp) && $why == \"\") {", &text);
  AppendLine("$why = \"the compiled file cannot be closed\";", &text);
  AppendLine("}", &text);
  AppendLine("if ($why != \"\") {", &text);
  AppendLine("@unlink($target);", &text);
  AppendLine("}", &text);
  AppendLine("}", &text);
  AppendLine("}", &text);
  AppendLine("if ($why != \"\") {", &text);
  AppendLine("$failed++;", &text);
  AppendLine("print \"Not compiled: \" . htmlspecialchars($value" + html_escape_args +
                 " . \": \" . $why . \".<br>\";",
             &text);
  AppendLine("}", &text);
  AppendLine("}", &text);
  AppendLine("if ($failed == 0) {", &text);
  AppendLine("print \"Compilation done.<br>\";", &text);
  AppendLine("} else {", &text);
  AppendLine(
      "print \"Compilation failed for \" . $failed . \" of \" . count($f) . \" files.<br>\";",
      &text);
  AppendLine("}", &text);
  AppendLine("}", &text);
  // Percent-encoding leaves no quote, dollar sign or backslash, so the link
  // is safe both inside the PHP string and inside the HTML attribute.
  AppendLine(std::string("print \"<a href=http://") + kLocalWebHost + "/" +
                 PercentEncodePath(site_url_path + kOutputFolderSuffix) +
                 ">Visit your compiled site (review it)</a><br>\";",
             &text);
  AppendLine(
      std::string("print \"<b>Do not forget to delete ") + kCompileScriptName + "</b><br>\";",
      &text);
  AppendLine(
      std::string("print \"<a href=") + kMakerHomePage + ">Made By " + kMakerSiteName + "</a>\";",
      &text);
  AppendLine("?>", &text);
  return text;
}

void WriteCompileScript(const std::string& path, const std::vector<std::string>& selected_files,
                        const std::string& site_folder_name, const std::string& output_folder_name,
                        const std::string& site_url_path) {
  WriteCompileScriptAt(AT_FDCWD, path, path, selected_files, site_folder_name, output_folder_name,
                       site_url_path);
}

namespace {

// Opens `name` in `folder_fd` for writing, emptied. Never blocks and never
// writes through anything but a regular file: a FIFO, socket, device or link
// put there (by anyone who can write into the output folder) is replaced by
// a new file. A folder of that name stays and is an error.
int OpenScriptFile(int folder_fd, const std::string& name) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(folder_fd, name.c_str(), flags | O_CREAT, 0666);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (ftruncate(fd, 0) != 0) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
  } else {
    int error = errno;
    if (fd >= 0) {
      close(fd);
      error = 0;
    }
    // ENXIO: a FIFO without a reader; ELOOP: a link.
    const bool replaceable = fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
    if (!replaceable) {
      errno = error != 0 ? error : EINVAL;
      return -1;
    }
    if (unlinkat(folder_fd, name.c_str(), 0) != 0) return -1;
    fd = openat(folder_fd, name.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return -1;
  }
  // Blocking from here on, as a regular file's writes are anyway.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void WriteCompileScriptAt(int folder_fd, const std::string& name, const std::string& path_text,
                          const std::vector<std::string>& selected_files,
                          const std::string& site_folder_name,
                          const std::string& output_folder_name, const std::string& site_url_path) {
  const std::string text =
      CompileScriptText(selected_files, site_folder_name, output_folder_name, site_url_path);
  // Never through a link: the script belongs in the output folder itself.
  int fd = OpenScriptFile(folder_fd, name);
  if (fd < 0) {
    int error = errno;
    throw MakeFileError("Cannot create file", path_text, error);
  }
  if (!WriteAll(fd, text.data(), text.size())) {
    int error = errno;
    close(fd);
    throw MakeFileError("Cannot write file", path_text, error);
  }
  // A full disk on a network file system may only show up here.
  if (close(fd) != 0) {
    int error = errno;
    throw MakeFileError("Cannot close file", path_text, error);
  }
}

}  // namespace quillmark
