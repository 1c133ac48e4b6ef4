#include "core/compile_script.h"

#include <fcntl.h>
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
  std::string text;
  AppendLine("<?php", &text);
  for (const std::string& file : selected_files) {
    AppendLine("$f[]=\"" + PhpDoubleQuotedContent(file) + "\";", &text);
  }
  AppendLine("foreach ($f as $value) {", &text);
  AppendLine(
      "$fp = fopen( \"../" + PhpDoubleQuotedContent(output_folder_name) + "/$value\" , \"w\");",
      &text);
  AppendLine("bcompiler_write_header($fp);", &text);
  AppendLine(
      "bcompiler_write_file($fp, \"../" + PhpDoubleQuotedContent(site_folder_name) + "/$value\");",
      &text);
  AppendLine("bcompiler_write_footer($fp);", &text);
  AppendLine("fclose($fp);", &text);
  AppendLine("}", &text);
  AppendLine("print \"Compilation done.<br>\";", &text);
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

void WriteCompileScriptAt(int folder_fd, const std::string& name, const std::string& path_text,
                          const std::vector<std::string>& selected_files,
                          const std::string& site_folder_name,
                          const std::string& output_folder_name, const std::string& site_url_path) {
  const std::string text =
      CompileScriptText(selected_files, site_folder_name, output_folder_name, site_url_path);
  // Never through a link: the script belongs in the output folder itself.
  int fd =
      openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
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
