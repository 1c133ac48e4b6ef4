#include "core/path_rules.h"

namespace quillmark {

namespace {

// Bytes of `root` plus the separator that follows it inside a path below it.
// A root that already ends in "/" (the file-system root) brings its own.
size_t PrefixLength(const std::string& root) {
  if (!root.empty() && root.back() == '/') return root.size();
  return root.size() + 1;
}

}  // namespace

bool IsUnderRoot(const std::string& root, const std::string& path) {
  // Nothing after the separator ("/h/" against "/h") names the root itself.
  if (path.size() <= PrefixLength(root)) return false;
  if (path.compare(0, root.size(), root) != 0) return false;
  if (!root.empty() && root.back() == '/') return true;
  // An empty root: every non-empty path counts as below it, as long as the
  // byte after the (empty) root is a separator, which holds for any absolute
  // path.
  return path[root.size()] == '/';
}

std::string PathBelowRoot(const std::string& root, const std::string& path) {
  if (path.size() <= root.size()) return std::string();
  size_t skip = PrefixLength(root);
  if (skip >= path.size()) return std::string();
  return path.substr(skip);
}

std::string ToScriptPath(const std::string& s) { return s; }

std::string LastPathPart(const std::string& s) {
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ToScriptPath(s);
  return ToScriptPath(s.substr(slash + 1));
}

DerivedNames DeriveNames(const std::string& web_server_root, const std::string& site_root) {
  DerivedNames names;
  names.output_dir = site_root + kOutputFolderSuffix;
  names.site_folder_name = LastPathPart(site_root);
  names.output_folder_name = LastPathPart(names.output_dir);
  names.site_url_path = PathBelowRoot(web_server_root, site_root);
  return names;
}

}  // namespace quillmark
