/*
 * Checks the string rules that tell whether a chosen site lies below the web server root and that
 * derive its folder and URL names. The paths are plain literals and no folder is made for them. A
 * table runs IsUnderRoot and PathBelowRoot on the same pairs, since one decides and the other only
 * cuts, and the later tests fix the last path part and the names built from it.
 */
#include "core/path_rules.h"

#include <gtest/gtest.h>

namespace quillmark {
namespace {

struct RootCase {
  const char* root;
  const char* path;
  bool under;
  const char* below;  // PathBelowRoot, whatever IsUnderRoot says
};

TEST(PathRulesTest, IsUnderRootAndPathBelowRoot) {
  // PathBelowRoot drops the root's length plus one separator without comparing bytes, so it means
  // something only once IsUnderRoot has said yes. With root "/a" and path "/ab/c" it drops three
  // bytes and leaves "/c", although the path is not below the root.
  const RootCase cases[] = {
      // The ordinary cases.
      {"/opt/lampp/htdocs", "/opt/lampp/htdocs/mysite", true, "mysite"},
      {"/opt/lampp/htdocs", "/opt/lampp/htdocs/x", true, "x"},
      {"/opt/lampp/htdocs", "/opt/lampp/htdocs/a/b", true, "a/b"},
      {"/opt/lampp/htdocs", "/opt/lampp/htdocs", false, ""},
      {"/opt/lampp/htdocs", "/opt/lampp", false, ""},
      {"/opt", "/Opt/x", false, "x"},
      {"/opt/lampp/htdocs", "", false, ""},
      // A path that merely starts with the root's bytes is not below it.
      {"/opt/lampp/htdocs", "/opt/lampp/htdocs2", false, ""},
      {"/a", "/ab", false, ""},
      {"/a", "/ab/c", false, "/c"},
      // The file-system root brings its own separator.
      {"/", "/home", true, "home"},
      {"/", "/home/me/site", true, "home/me/site"},
      {"/", "/", false, ""},
      // Bytes are bytes: no case folding, no normalisation.
      {"/srv/caf\xc3\xa9", "/srv/caf\xc3\xa9/\xff", true, "\xff"},
      {"/srv/www", "/srv/www/../x", true, "../x"},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    EXPECT_EQ(IsUnderRoot(c.root, c.path), c.under);
    EXPECT_EQ(PathBelowRoot(c.root, c.path), c.below);
  }
}

// A trailing slash leaves an empty last part, not the folder before it. Quotes, dollar signs and
// spaces pass through ToScriptPath unchanged.
TEST(PathRulesTest, LastPathPart) {
  EXPECT_EQ(LastPathPart("mysite"), "mysite");
  EXPECT_EQ(LastPathPart("/opt/lampp/htdocs/mysite"), "mysite");
  EXPECT_EQ(LastPathPart("/x/y/"), "");
  EXPECT_EQ(LastPathPart(""), "");
  EXPECT_EQ(ToScriptPath("a/b c/\"$"), "a/b c/\"$");
}

TEST(PathRulesTest, DerivedNames) {
  DerivedNames plain = DeriveNames("/opt/lampp/htdocs", "/opt/lampp/htdocs/mysite");
  EXPECT_EQ(plain.output_dir, "/opt/lampp/htdocs/mysiteCompiled");
  EXPECT_EQ(plain.site_folder_name, "mysite");
  EXPECT_EQ(plain.output_folder_name, "mysiteCompiled");
  EXPECT_EQ(plain.site_url_path, "mysite");

  // Below a nested folder the output stays beside the site, in /var/www/a, and both folder names
  // use the last part alone. Only the URL path keeps "a/b", the whole way down from the root.
  DerivedNames nested = DeriveNames("/var/www", "/var/www/a/b");
  EXPECT_EQ(nested.output_dir, "/var/www/a/bCompiled");
  EXPECT_EQ(nested.site_folder_name, "b");
  EXPECT_EQ(nested.output_folder_name, "bCompiled");
  EXPECT_EQ(nested.site_url_path, "a/b");
}

}  // namespace
}  // namespace quillmark
