// The compile script: the small PHP program that the local web server runs
// to have the bcompiler extension compile the selected files.
#ifndef QUILLMARK_CORE_COMPILE_SCRIPT_H_
#define QUILLMARK_CORE_COMPILE_SCRIPT_H_

#include <string>
#include <vector>

namespace quillmark {

/// Inside a PHP double-quoted string literal, `bytes` written so that every
/// PHP 5 release and later reads back exactly those bytes: backslash, double
/// quote and dollar sign get a backslash; line feed, tab and carriage return
/// become "\n", "\t" and "\r", and every other control byte "\x" with two
/// hex digits. Other bytes, including those that are not UTF-8, are written
/// as they are.
std::string PhpDoubleQuotedContent(const std::string& bytes);

/// A URL path with every byte but the unreserved characters and "/"
/// percent-encoded, so that no name can break a link or inject HTML.
std::string PercentEncodePath(const std::string& bytes);

/// The script's full text for the selected relative paths (in list order),
/// each written as ToScriptPath gives it.
std::string CompileScriptText(const std::vector<std::string>& selected_files,
                              const std::string& site_folder_name,
                              const std::string& output_folder_name,
                              const std::string& site_url_path);

/// Creates or truncates the file at `path` and writes the script into it.
/// The first failed write or close throws a FileError naming the path.
void WriteCompileScript(const std::string& path, const std::vector<std::string>& selected_files,
                        const std::string& site_folder_name, const std::string& output_folder_name,
                        const std::string& site_url_path);

/// The same for the file `name` inside the open folder `folder_fd`, so that
/// the script goes into that very folder whatever happens to its path. A
/// final link is never followed. Errors name `path_text`, the file's full
/// path.
void WriteCompileScriptAt(int folder_fd, const std::string& name, const std::string& path_text,
                          const std::vector<std::string>& selected_files,
                          const std::string& site_folder_name,
                          const std::string& output_folder_name, const std::string& site_url_path);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_COMPILE_SCRIPT_H_
