/*
 * Checks which files the folder walk lists, and in what order, against a real tree of files and
 * links that is built anew for each fixture test. Each of those tests runs ListMatchingFiles with
 * the PHP mask into a fake list and reads back the texts, which are paths relative to the root.
 * Contents are compared after sorting, while two helpers check the order by rule, because the
 * order of siblings on disk is not fixed. The wildcard matcher is tested separately, without any
 * files.
 */
#include "core/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/wildcard.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/temp_folder.h"

namespace quillmark {
namespace {

using testing_support::FakeFileList;
using testing_support::MakeFolders;
using testing_support::MakeLink;
using testing_support::TempFolder;
using testing_support::WriteFile;

TEST(WildcardTest, MatchesBytesCaseSensitively) {
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {
      {"index.php", true},    {"x.php5", true},      {"a.php.bak", true}, {".php", true},
      {"INDEX.PHP", false},   {"readme.txt", false}, {"php", false},      {"a.ph", false},
      {"\xff.php\xfe", true}, {"a.pphp", false},     {"..php", true},     {"", false},
  };
  // The mask wants ".php" anywhere in the name, byte for byte. "a.pphp" fails because its dot is
  // followed by "pp", and "php" fails for want of a dot.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.name, "*.php*"), c.matches) << c.name;
  }
  EXPECT_TRUE(MatchesWildcard("abc", "a?c"));
  EXPECT_TRUE(MatchesWildcard("", "*"));
  // The pattern must use up the whole name: the star can take "b", but "d" is left over after "c".
  EXPECT_FALSE(MatchesWildcard("abcd", "a*c"));
  EXPECT_TRUE(MatchesWildcard("aXbXc", "a*b*c"));
}

// The trailing slash stays, so "lib/x/b.php" gives "lib/x/" and a prefix test cannot take
// "library/" for part of "lib/". A top-level file gives "".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool IsStrictlyInside(const std::string& folder, const std::string& ancestor) {
  return folder.size() > ancestor.size() && folder.compare(0, ancestor.size(), ancestor) == 0;
}

// A folder's own files come before anything of its subfolders, and each
// subfolder's files form one run (depth first).
void ExpectFilesFirstDepthFirst(const std::vector<std::string>& listed) {
  for (size_t i = 0; i < listed.size(); ++i) {
    for (size_t j = i + 1; j < listed.size(); ++j) {
      // For example, "lib/x/b.php" before "lib/z.php" fails, since "lib/x/" lies inside "lib/".
      EXPECT_FALSE(IsStrictlyInside(FolderOf(listed[i]), FolderOf(listed[j])))
          << listed[j] << " listed after " << listed[i];
    }
  }
  // Depth first: once the walk leaves a folder, it never comes back to it.
  std::set<std::string> left;
  for (size_t i = 1; i < listed.size(); ++i) {
    std::string previous = FolderOf(listed[i - 1]);
    std::string current = FolderOf(listed[i]);
    if (IsStrictlyInside(current, previous) || current == previous) continue;
    // Every folder of `previous` not containing `current` is finished.
    for (std::string f = previous; !f.empty(); f = FolderOf(f.substr(0, f.size() - 1))) {
      // Going from "lib/x/deeper/" to "zz/" finishes "lib/x/deeper/", "lib/x/" and "lib/"; going
      // to "lib/y/" instead would stop at "lib/", which is still open. The loop cuts the trailing
      // slash before asking for the parent, or FolderOf would return the same folder forever.
      if (current.compare(0, f.size(), f) == 0) break;
      left.insert(f);
    }
    EXPECT_EQ(left.count(current), 0u) << "came back to " << current;
  }
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string site = temp / "site";
    // The folder "code.php" matches the mask itself, yet only the file inside it is expected in
    // the list.
    for (const char* file :
         {"index.php", "page.php5", "old.php.bak", ".php", "INDEX.PHP", "readme.txt", "lib/a.php",
          "lib/z.php", "lib/x/b.php", "lib/x/deeper/c.php", "code.php/inner.php", ".git/hook.php",
          "img/logo.png", "zz/last.php"}) {
      WriteFile(site + "/" + file, "<?php ?>");
    }
    WriteFile(temp / "outside/o.php", "");
    MakeLink("../outside/o.php", site + "/linked.php");
    MakeLink("../outside", site + "/ext");
    MakeLink("nowhere.php", site + "/dangling.php");
    MakeLink("../../lib", site + "/lib/x/up");  // back to a folder on the walk
    // Following this link without noticing the repeat would list the whole site again under
    // "self/", and so on without end.
    MakeLink(".", site + "/self");
    root = site;
  }

  TempFolder temp;
  std::string root;
};

TEST_F(DiscoveryTest, ListsEveryPhpFileOnceInWalkOrder) {
  FakeFileList list;
  ListMatchingFiles(list, root, kPhpFileMask);
  std::vector<std::string> listed = list.Texts();

  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  // "ext/o.php" and "linked.php" lead to the same file, and both are expected: a file counts once
  // per path, not once per target.
  EXPECT_EQ(sorted, (std::vector<std::string>{".git/hook.php", ".php", "code.php/inner.php",
                                              "ext/o.php", "index.php", "lib/a.php", "lib/x/b.php",
                                              "lib/x/deeper/c.php", "lib/z.php", "linked.php",
                                              "old.php.bak", "page.php5", "zz/last.php"}));
  ExpectFilesFirstDepthFirst(listed);
  for (const auto& entry : list.entries) EXPECT_FALSE(entry.second) << "added checked";
}

TEST_F(DiscoveryTest, RootWithTrailingSlashGivesTheSameList) {
  FakeFileList plain, slashed;
  ListMatchingFiles(plain, root, kPhpFileMask);
  ListMatchingFiles(slashed, root + "/", kPhpFileMask);
  // Compared unsorted, so the extra slash may change neither the relative paths nor the order.
  EXPECT_EQ(plain.Texts(), slashed.Texts());
}

TEST_F(DiscoveryTest, NamesThatAreNotUtf8KeepTheirBytes) {
  // Neither byte forms valid UTF-8 here. The "-" and "." also end the hex escapes, which would
  // otherwise swallow following hex digits.
  const std::string name = "caf\xe9-\xff.php";
  WriteFile(root + "/lib/" + name, "");
  FakeFileList list;
  ListMatchingFiles(list, root, kPhpFileMask);
  std::vector<std::string> listed = list.Texts();
  EXPECT_NE(std::find(listed.begin(), listed.end(), "lib/" + name), listed.end());
}

TEST_F(DiscoveryTest, MissingRootGivesNothing) {
  FakeFileList list;
  ListMatchingFiles(list, root + "/no-such-folder", kPhpFileMask);
  EXPECT_EQ(list.Count(), 0);
}

// Folders the user may not read are skipped silently. Root reads anything,
// so the walk runs in a child process as an unprivileged user.
TEST_F(DiscoveryTest, UnreadableFolderIsSkipped) {
  WriteFile(root + "/locked/hidden.php", "");
  WriteFile(root + "/locked2/sub/hidden.php", "");
  // The child may run as another user, who has to pass through this folder to reach the root.
  chmod(temp.path().c_str(), 0755);
  chmod((root + "/locked").c_str(), 0000);
  chmod((root + "/locked2").c_str(), 0311);  // may pass through, not read
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Status 3
    // tells a failed switch from a failed check, which gives 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    FakeFileList list;
    ListMatchingFiles(list, root, kPhpFileMask);
    std::vector<std::string> listed = list.Texts();
    bool has_locked = std::any_of(listed.begin(), listed.end(),
                                  [](const std::string& s) { return s.rfind("locked", 0) == 0; });
    bool has_rest = std::find(listed.begin(), listed.end(), "zz/last.php") != listed.end();
    // Leaves at once, so the child never returns into GoogleTest or runs the fixture's teardown.
    _exit(!has_locked && has_rest ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Access is restored before the next ASSERT can leave the test early.
  chmod((root + "/locked").c_str(), 0755);
  chmod((root + "/locked2").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillmark
