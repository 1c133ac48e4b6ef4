// Text rules that relate the web server root and the site root and derive
// every other name Quillmark needs from them. Pure text: nothing here touches
// the file system. Paths are byte strings compared byte for byte.
#ifndef QUILLMARK_CORE_PATH_RULES_H_
#define QUILLMARK_CORE_PATH_RULES_H_

#include <string>

namespace quillmark {

/// Appended to the site root to name the output folder.
inline constexpr char kOutputFolderSuffix[] = "Compiled";

/// True when `path` lies strictly below `root`: it starts with the bytes of
/// `root`, the byte after them is "/" (or `root` itself ends in "/", as the
/// file-system root does), and something follows that separator.
/// /opt/lampp/htdocs2 and /opt/lampp/htdocs/ are not below /opt/lampp/htdocs.
bool IsUnderRoot(const std::string& root, const std::string& path);

/// `path` without `root` and the one separator after it. Empty when `path` is
/// not longer than `root`. Callers check IsUnderRoot first.
std::string PathBelowRoot(const std::string& root, const std::string& path);

/// The conversion a path undergoes before it goes into the compile script.
/// On this platform the separator is already "/", so it is the identity.
std::string ToScriptPath(const std::string& s);

/// The text after the last "/" of `s` (all of `s` without one), through
/// ToScriptPath.
std::string LastPathPart(const std::string& s);

/// The names derived from the two roots, recomputed on every use.
struct DerivedNames {
  std::string output_dir;          // site root + "Compiled"
  std::string site_folder_name;    // last part of the site root
  std::string output_folder_name;  // last part of the output folder
  std::string site_url_path;       // site root below the web server root
};

DerivedNames DeriveNames(const std::string& web_server_root, const std::string& site_root);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_PATH_RULES_H_
