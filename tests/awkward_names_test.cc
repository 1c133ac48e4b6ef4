// Sites with awkward names and awkward trees, through discovery, the copy,
// the deletion of the checked files and the script: every entry arrives in
// the copy (or the command says which did not), the checked files and
// nothing else leave it, and nothing outside the output folder is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/compile_command.h"
#include "core/discovery.h"
#include "core/file_error.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tree_state.h"

namespace quillmark {
namespace {

using testing_support::ChangesOutside;
using testing_support::FakeMainWindow;
using testing_support::ListTree;
using testing_support::MakeFolders;
using testing_support::MakeLink;
using testing_support::ReadTreeState;
using testing_support::TempFolder;
using testing_support::TreeState;
using testing_support::WriteFile;

struct AwkwardName {
  const char* label;
  std::string name;
};

const std::vector<AwkwardName>& AwkwardNames() {
  static const std::vector<AwkwardName> names = {
      {"blank", "with blank"},
      {"leading and trailing blanks", " both "},
      {"double quote", "quote\"d"},
      {"single quote", "it's"},
      {"dollar", "$HOME"},
      {"PHP interpolation", "{$x}"},
      {"backslash", "back\\slash"},
      {"trailing backslash", "ends\\"},
      {"three dots", "..."},
      {"255 dots", std::string(255, '.')},
      {"leading dash", "-rf"},
      {"two dashes", "--"},
      {"line feed", "line\nfeed"},
      {"carriage return and tab", "cr\r\ttab"},
      {"control bytes", "esc\x1b\x01"},
      {"not UTF-8", "\xff\xfe\x80"},
      {"UTF-8", "caf\xc3\xa9"},
      {"255 bytes", std::string(255, 'n')},
      {"glob characters", "*?[a]"},
      {"percent escapes", "%41%2F%"},
      {"HTML", "<b>&amp;"},
      {"PHP tag", "<?php ?>"},
      {"hidden", ".hidden"},
      {"PHP in the middle", "x.php.bak"},
  };
  return names;
}

bool PhpInstalled() { return system("php -n -r '' >/dev/null 2>&1") == 0; }

// `php -l` on a file, without a shell between us and the name.
bool PhpLints(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("php", "php", "-n", "-l", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class AwkwardSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    htdocs = temp / "htdocs";
    site = htdocs + "/site";
    output = site + "Compiled";
    MakeFolders(site);
    WriteFile(htdocs + "/other/x.php", "<?php echo 'another site';");
  }

  // Lists the site as "Website root" does and checks what `check` says.
  void ChooseRoots(const std::function<bool(const std::string&)>& check) {
    window.web_server_root = htdocs;
    window.site_root = site;
    ListMatchingFiles(window.files, site, "*.php*");
    for (auto& [path, checked] : window.files.entries) checked = check(path);
  }

  std::vector<std::string> CheckedFiles() const {
    std::vector<std::string> checked;
    for (const auto& [path, is_checked] : window.files.entries) {
      if (is_checked) checked.push_back(path);
    }
    return checked;
  }

  // Runs the command and checks that it ran through, that the copy is the
  // site without the checked files plus the script, and that nothing else
  // changed. For sites without links, where the copy must equal the site.
  void CompileAndExpectExactCopy() {
    // One walk of htdocs before and one after: the sites can be big.
    const TreeState htdocs_before = ReadTreeState(htdocs);
    const TreeState site_before = Below(htdocs_before, "site/");
    std::vector<std::string> opened;
    try {
      RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });
    } catch (const FileError& error) {
      FAIL() << error.what();
    }
    EXPECT_TRUE(window.messages.empty());
    EXPECT_EQ(opened.size(), 1u);

    TreeState expected = site_before;
    for (const std::string& path : CheckedFiles()) {
      EXPECT_EQ(expected.erase(path), 1u) << "listed but not in the site: " << path;
    }
    const TreeState htdocs_after = ReadTreeState(htdocs);
    TreeState copy = Below(htdocs_after, "siteCompiled/");
    EXPECT_EQ(copy.erase("CompileScript.php"), 1u);
    EXPECT_TRUE(copy == expected) << Differences(expected, copy);

    for (const std::string& change : ChangesOutside(htdocs_before, htdocs_after, "siteCompiled")) {
      ADD_FAILURE() << "outside the output folder: " << change;
    }
  }

  // The part of `state` below `prefix`, relative to it.
  static TreeState Below(const TreeState& state, const std::string& prefix) {
    TreeState part;
    for (auto it = state.lower_bound(prefix);
         it != state.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      part.emplace(it->first.substr(prefix.size()), it->second);
    }
    return part;
  }

  static std::string Differences(const TreeState& expected, const TreeState& got) {
    std::string text;
    for (const std::string& change : ChangesOutside(expected, got, "\x01")) {
      text += change + "\n";
      if (text.size() > 4000) break;
    }
    return text;
  }

  TempFolder temp;
  std::string htdocs, site, output;
  FakeMainWindow window;
};

TEST_F(AwkwardSiteTest, AwkwardNamesAsFilesAndFoldersGoThroughTheWholeCommand) {
  // Each name as a folder, as a file in it, and as a PHP file in the site.
  std::vector<std::string> php_files;
  for (const AwkwardName& awkward : AwkwardNames()) {
    const std::string& name = awkward.name;
    WriteFile(site + "/" + name + "/" + name, "content of " + name);
    WriteFile(site + "/" + name + "/in.php", "<?php // in " + name);
    const std::string php = name.substr(0, 251) + ".php";
    WriteFile(site + "/" + php, "<?php // " + name);
    php_files.push_back(php);
    php_files.push_back(name + "/in.php");
  }
  php_files.push_back("x.php.bak/x.php.bak");  // matches the mask too
  // Every other listed file stays as source.
  bool check = false;
  ChooseRoots([&check](const std::string&) { return check = !check; });

  std::vector<std::string> listed = window.files.Texts();
  std::sort(listed.begin(), listed.end());
  std::sort(php_files.begin(), php_files.end());
  EXPECT_EQ(listed, php_files);

  CompileAndExpectExactCopy();
  ASSERT_TRUE(PhpInstalled()) << "php is needed to check the script";
  EXPECT_TRUE(PhpLints(output + "/CompileScript.php"));
}

TEST_F(AwkwardSiteTest, TheSitesOwnCompileScriptName) {
  // A file of the site with the script's name: the copy's is replaced by
  // the script, the site's stays.
  WriteFile(site + "/CompileScript.php", "<?php // the site's own");
  ChooseRoots([](const std::string&) { return false; });
  std::vector<std::string> opened;
  RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });
  EXPECT_EQ(testing_support::ReadFile(site + "/CompileScript.php"), "<?php // the site's own");
  EXPECT_EQ(testing_support::ReadFile(output + "/CompileScript.php")
                .rfind("<?php\n$f = array();\nfunction quillmark_number(", 0),
            0u);
  EXPECT_EQ(opened.size(), 1u);

  // A folder with the script's name: the script cannot be written, and the
  // error says where.
  testing_support::RemoveTree(output);
  testing_support::RemoveTree(site + "/CompileScript.php");
  WriteFile(site + "/CompileScript.php/index.php", "<?php");
  window.files.Clear();
  ChooseRoots([](const std::string&) { return false; });
  const TreeState site_before = ReadTreeState(site);
  try {
    RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });
    ADD_FAILURE() << "no FileError";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot create file \"" + output + "/CompileScript.php\": Is a directory");
  }
  EXPECT_EQ(ReadTreeState(output), site_before);
  EXPECT_EQ(ReadTreeState(site), site_before);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(AwkwardSiteTest, TwoHundredLevelsDeep) {
  std::string folder = site;
  for (int level = 1; level <= 200; ++level) {
    folder += "/d";
    if (level % 50 == 0) WriteFile(folder + "/level" + std::to_string(level) + ".php", "<?php");
  }
  WriteFile(folder + "/bottom.txt", "bottom");
  ChooseRoots([](const std::string& path) { return path.find("level100") == std::string::npos; });
  ASSERT_EQ(window.files.Count(), 4);
  CompileAndExpectExactCopy();
}

TEST_F(AwkwardSiteTest, HundredThousandEntriesInOneFolder) {
  MakeFolders(site + "/many");
  int folder = open((site + "/many").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  for (int i = 0; i < 100000; ++i) {
    // A few PHP files among them, with content; the rest empty.
    const bool php = i % 5000 == 0;
    const std::string name = "entry" + std::to_string(i) + (php ? ".php" : ".txt");
    int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    if (php) {
      ASSERT_EQ(write(fd, "<?php", 5), 5);
    }
    close(fd);
  }
  close(folder);
  ChooseRoots([](const std::string& path) { return path != "many/entry0.php"; });
  ASSERT_EQ(window.files.Count(), 20);
  CompileAndExpectExactCopy();
}

TEST_F(AwkwardSiteTest, LinksInsideOutOfAndAroundTheSite) {
  const std::string outside = temp / "outside";
  WriteFile(outside + "/o.php", "<?php // outside");
  WriteFile(outside + "/o.txt", "outside text");
  WriteFile(site + "/index.php", "<?php");
  WriteFile(site + "/lib/db.php", "<?php // db");
  MakeLink("lib", site + "/in");                            // to a folder of the site
  MakeLink("../../outside", site + "/out");                 // to a folder outside htdocs
  MakeLink("../../outside/o.php", site + "/file_out.php");  // to a file outside
  MakeLink("nowhere", site + "/dangling.php");              // to nothing
  MakeLink(".", site + "/loop");                            // back to the site
  MakeLink("..", site + "/up");                             // to htdocs, holding the site
  MakeLink("../siteCompiled", site + "/to_output");         // to the output, once it exists
  ChooseRoots([](const std::string&) { return true; });
  std::vector<std::string> listed = window.files.Texts();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"file_out.php", "in/db.php", "index.php",
                                              "lib/db.php", "out/o.php", "up/other/x.php"}));

  const TreeState site_before = ReadTreeState(site);
  const TreeState outside_before = ReadTreeState(outside);
  const TreeState htdocs_before = ReadTreeState(htdocs);
  std::vector<std::string> opened;
  RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });

  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(opened.size(), 1u);
  // Links became real folders; the checked files left the copy only; the
  // cycle back to the site, the way into the output and the dangling link
  // were passed over.
  EXPECT_EQ(ListTree(output), (std::vector<std::string>{"CompileScript.php", "in/", "lib/", "out/",
                                                        "out/o.txt", "up/", "up/other/"}));
  EXPECT_EQ(testing_support::ReadFile(output + "/out/o.txt"), "outside text");
  EXPECT_EQ(ReadTreeState(site), site_before);
  EXPECT_EQ(ReadTreeState(outside), outside_before);
  for (const std::string& change :
       ChangesOutside(htdocs_before, ReadTreeState(htdocs), "siteCompiled")) {
    ADD_FAILURE() << "outside the output folder: " << change;
  }
}

}  // namespace
}  // namespace quillmark
