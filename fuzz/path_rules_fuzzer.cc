// Fuzzes the path rules: the relations between a root, a path below it and
// the names derived from them must hold for any bytes.
//
// Input: SplitInput strings, in turn a web server root, a site root and a
// third path.
#include <string>
#include <vector>

#include "core/path_rules.h"
#include "fuzz/fuzz_input.h"

namespace quillmark_fuzz {
namespace {

using quillmark::DeriveNames;
using quillmark::IsUnderRoot;
using quillmark::LastPathPart;
using quillmark::PathBelowRoot;

std::string Pair(const std::string& root, const std::string& path) {
  return "root \"" + Printable(root) + "\", path \"" + Printable(path) + "\"";
}

bool EndsInSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

void CheckBelow(const std::string& root, const std::string& path) {
  const std::string below = PathBelowRoot(root, path);
  if (IsUnderRoot(root, root)) Fail("a root is below itself: " + Printable(root));
  if (!IsUnderRoot(root, path)) return;
  if (below.empty()) Fail("nothing below for " + Pair(root, path));
  if (root + (EndsInSlash(root) ? "" : "/") + below != path) {
    Fail("root and below do not make the path for " + Pair(root, path));
  }
  // A sibling with the root's name as a prefix is never below it.
  if (!EndsInSlash(root) && IsUnderRoot(root, root + "Compiled")) {
    Fail("sibling below " + Printable(root));
  }
}

void CheckLastPart(const std::string& path) {
  const std::string last = LastPathPart(path);
  if (last.find('/') != std::string::npos) {
    Fail("a \"/\" in the last part of " + Printable(path));
  }
  if (last.size() > path.size() ||
      path.compare(path.size() - last.size(), last.size(), last) != 0) {
    Fail("last part is not the end of " + Printable(path));
  }
  if (last.size() < path.size() && path[path.size() - last.size() - 1] != '/') {
    Fail("last part does not start after a \"/\" in " + Printable(path));
  }
}

// The site root as the folder chooser hands it over: absolute, without a
// trailing "/" (only the file-system root has one).
bool AsChooserGivesIt(const std::string& folder) {
  return !folder.empty() && folder[0] == '/' && (folder == "/" || !EndsInSlash(folder));
}

void CheckDerivedNames(const std::string& web_root, const std::string& site) {
  const quillmark::DerivedNames names = DeriveNames(web_root, site);
  if (names.output_dir != site + "Compiled") Fail("output folder of " + Printable(site));
  if (names.site_folder_name != LastPathPart(site)) Fail("site folder name");
  if (names.output_folder_name != names.site_folder_name + "Compiled") {
    Fail("output folder name of " + Printable(site));
  }
  // What the compile command accepts: a chosen web server root and a site
  // below it. The output must then be a sibling of the site, never inside it
  // (the copy would change the user's site), and the URL path must be the
  // site below the web server root.
  if (web_root.empty() || !AsChooserGivesIt(site) || !IsUnderRoot(web_root, site)) return;
  if (IsUnderRoot(site, names.output_dir)) {
    Fail("output inside the site for " + Pair(web_root, site));
  }
  if (names.output_dir == site) Fail("output is the site");
  if (names.site_url_path != PathBelowRoot(web_root, site)) Fail("URL path");
  if (names.site_url_path.empty()) Fail("empty URL path for " + Pair(web_root, site));
  if (!IsUnderRoot(web_root, names.output_dir)) {
    Fail("output not below the web server root for " + Pair(web_root, site));
  }
}

}  // namespace
}  // namespace quillmark_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmark_fuzz;
  const std::vector<std::string> parts = SplitInput(data, size);
  if (parts.size() < 2) return 0;
  const std::string& a = parts[0];
  const std::string& b = parts[1];
  CheckBelow(a, b);
  CheckBelow(b, a);
  CheckLastPart(a);
  CheckLastPart(b);
  CheckDerivedNames(a, b);
  if (parts.size() >= 3) {
    const std::string& c = parts[2];
    if (IsUnderRoot(a, b) && IsUnderRoot(b, c)) {
      if (!IsUnderRoot(a, c)) {
        Fail("below is not transitive for " + Printable(a) + ", " + Printable(b) + ", " +
             Printable(c));
      }
    }
  }
  return 0;
}
