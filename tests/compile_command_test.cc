#include "core/compile_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file_error.h"
#include "core/site_memory.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/file_system_hooks.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tree_state.h"

namespace quillmark {
namespace {

using testing_support::Exists;
using testing_support::FakeMainWindow;
using testing_support::IsFolder;
using testing_support::ListTree;
using testing_support::ReadFile;
using testing_support::ReadTreeState;
using testing_support::TempFolder;
using testing_support::TreeState;
using testing_support::WriteFile;
using testing_support::WriteFileAtDepth;

class CompileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    htdocs = temp / "htdocs";
    site = htdocs + "/mysite";
    WriteFile(site + "/index.php", "<?php echo 1;");
    WriteFile(site + "/lib/db.php", "<?php echo 2;");
    WriteFile(site + "/img/logo.png", "PNG");
    window.web_server_root = htdocs;
    window.site_root = site;
    window.files.entries = {{"index.php", true}, {"lib/db.php", false}};
  }
  void Run() {
    RunCompileCommand(window, [this](const std::string& url) { opened.push_back(url); });
  }

  TempFolder temp;
  std::string htdocs, site;
  FakeMainWindow window;
  std::vector<std::string> opened;
};

TEST_F(CompileCommandTest, CopiesDeletesCheckedWritesScriptAndOpensIt) {
  Run();
  const std::string out = site + "Compiled";
  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(ListTree(out), (std::vector<std::string>{"CompileScript.php", "img/", "img/logo.png",
                                                     "lib/", "lib/db.php"}));
  EXPECT_EQ(ReadFile(out + "/lib/db.php"), "<?php echo 2;");
  EXPECT_NE(
      ReadFile(out + "/CompileScript.php").find("$f[]=\"index.php\";\nfunction quillmark_number("),
      std::string::npos);
  EXPECT_EQ(opened, std::vector<std::string>{"http://localhost/mysiteCompiled/CompileScript.php"});
  // The source is untouched and the window keeps its state.
  EXPECT_EQ(ReadFile(site + "/index.php"), "<?php echo 1;");
  EXPECT_EQ(window.files.entries.size(), 2u);
  EXPECT_GE(window.pumps, 5);  // once per copied entry
  // The busy pointer shows during the copy and is gone afterwards.
  EXPECT_EQ(window.busy_pumps, window.pumps);
  EXPECT_EQ(window.busy_depth, 0);
}

// The output folder is the copy of the site folder and, like every folder
// of the copy, allows group and others no more than its source: a private
// site stays private. Its owner may always use it.
TEST_F(CompileCommandTest, OutputFolderAllowsNoMoreThanTheSiteFolder) {
  const struct {
    mode_t site;
    mode_t expected;
  } cases[] = {{0755, 0755}, {0700, 0700}, {0750, 0750}, {0555, 0755}, {0070, 0750}};
  const mode_t saved_mask = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    if (geteuid() != 0 && (c.site & 0500) != 0500) continue;  // closed to its owner
    ASSERT_EQ(chmod(site.c_str(), c.site), 0);
    Run();
    struct stat output;
    ASSERT_EQ(stat((site + "Compiled").c_str(), &output), 0);
    EXPECT_EQ(output.st_mode & 07777, c.expected) << std::oct << (output.st_mode & 07777);
    EXPECT_EQ(ReadFile(site + "Compiled/lib/db.php"), "<?php echo 2;");
    testing_support::RemoveTree(site + "Compiled");
  }
  umask(saved_mask);
  chmod(site.c_str(), 0755);
}

TEST_F(CompileCommandTest, AllUncheckedStillCopiesAndWritesAnEmptyList) {
  window.files.entries = {{"index.php", false}, {"lib/db.php", false}};
  Run();
  const std::string out = site + "Compiled";
  EXPECT_EQ(ReadFile(out + "/index.php"), "<?php echo 1;");
  std::string script = ReadFile(out + "/CompileScript.php");
  EXPECT_EQ(script.find("$f[]="), std::string::npos);
  EXPECT_EQ(script.rfind("<?php\n$f = array();\nfunction quillmark_number(", 0), 0u);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(CompileCommandTest, RefusalsShowTheirMessageAndTouchNothing) {
  struct Case {
    std::string web_server_root;
    std::string site_root;
    bool empty_list;
    bool output_exists;
    std::string message;
  } cases[] = {
      {"", site, false, false, "No webserver root selected"},
      {htdocs, "", false, false, "The website root is not a subpath of the webserver path"},
      {temp / "other", site, false, false,
       "The website root is not a subpath of the webserver path"},
      {htdocs, site, true, false, "No file is selected for encoding"},
      {htdocs, site, false, true, "Directory already exists. Delete it and retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing_support::RemoveTree(site + "Compiled");
    if (c.output_exists) testing_support::MakeFolders(site + "Compiled/keep");
    FakeMainWindow w;
    w.web_server_root = c.web_server_root;
    w.site_root = c.site_root;
    if (!c.empty_list) w.files.entries = {{"index.php", true}};
    std::vector<std::string> urls;
    RunCompileCommand(w, [&urls](const std::string& url) { urls.push_back(url); });
    EXPECT_EQ(w.messages, std::vector<std::string>{c.message});
    EXPECT_TRUE(urls.empty());
    if (c.output_exists) {
      EXPECT_EQ(ListTree(site + "Compiled"), std::vector<std::string>{"keep/"});
    } else {
      EXPECT_FALSE(Exists(site + "Compiled"));
    }
  }
}

TEST_F(CompileCommandTest, SecondRunIsRefusedAndTouchesNothing) {
  Run();
  WriteFile(site + "/new.php", "");
  Run();
  EXPECT_EQ(window.messages,
            std::vector<std::string>{"Directory already exists. Delete it and retry."});
  EXPECT_FALSE(Exists(site + "Compiled/new.php"));
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(CompileCommandTest, OutputNameTakenByAFileIsAFileError) {
  WriteFile(site + "Compiled", "not a folder");
  try {
    Run();
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_NE(std::string(error.what()).find(site + "Compiled"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(site + "Compiled"), "not a folder");
  EXPECT_TRUE(opened.empty());
}

TEST_F(CompileCommandTest, IncompleteCopyRaisesBeforeTheScript) {
  // A folder named like the output's future subfolder cannot exist yet, so
  // provoke the failure through the source: a file nobody may read is still
  // readable by root, hence a FIFO, which the copy refuses to open.
  ASSERT_EQ(mkfifo((site + "/lib/pipe.php").c_str(), 0644), 0);
  try {
    Run();
    FAIL() << "no error";
  } catch (const FileError& error) {
    std::string message = error.what();
    EXPECT_NE(message.find(site + "/lib/pipe.php"), std::string::npos) << message;
    EXPECT_NE(message.find("1 entry was not copied"), std::string::npos) << message;
  }
  const std::string out = site + "Compiled";
  EXPECT_TRUE(IsFolder(out));
  EXPECT_FALSE(Exists(out + "/CompileScript.php"));
  EXPECT_FALSE(Exists(out + "/index.php"));  // the deletions have happened
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(window.busy_depth, 0);
}

// Something else takes a name in the output just before the copy gets there
// (the pump runs before each entry): the command reports it and neither
// writes the script nor starts the browser.
TEST_F(CompileCommandTest, SubfolderOrFileThatCannotBeMadeStopsBeforeTheScript) {
  struct Case {
    const char* label;
    std::function<void(const std::string& out)> take_name;
    std::string expected_start;
  } cases[] = {
      {"subfolder", [](const std::string& out) { WriteFile(out + "/lib", "in the way"); },
       "Cannot create folder \"" + site + "Compiled/lib\": File exists; 1 entry"},
      {"file", [](const std::string& out) { testing_support::MakeFolders(out + "/img/logo.png"); },
       "Cannot create file \"" + site + "Compiled/img/logo.png\": File exists; 1 entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = site + "Compiled";
    testing_support::RemoveTree(out);
    FakeMainWindow w;
    w.web_server_root = htdocs;
    w.site_root = site;
    w.files.entries = {{"index.php", true}};
    bool taken = false;
    w.on_pump = [&] {
      if (!taken && (c.label == std::string("subfolder") || IsFolder(out + "/img"))) {
        c.take_name(out);
        taken = true;
      }
      return true;
    };
    std::vector<std::string> urls;
    try {
      RunCompileCommand(w, [&urls](const std::string& url) { urls.push_back(url); });
      ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.expected_start, 0), 0u) << error.what();
    }
    EXPECT_FALSE(Exists(out + "/CompileScript.php"));
    EXPECT_TRUE(urls.empty());
    EXPECT_EQ(ReadFile(site + "/index.php"), "<?php echo 1;");
  }
}

// The output folder moved away and a link to another folder put in its
// place just before the script is written: the script still goes into the
// folder the command made and worked in, and nothing through the link.
TEST_F(CompileCommandTest, ScriptGoesIntoTheOutputFolderEvenWhenItsNameIsSwapped) {
  const std::string out = site + "Compiled";
  const std::string moved = temp / "moved";
  const std::string elsewhere = temp / "elsewhere";
  testing_support::MakeFolders(elsewhere);
  testing_support::FileSystemHooksGuard disarm;
  testing_support::BeforeOpening("CompileScript.php", [&] {
    rename(out.c_str(), moved.c_str());
    testing_support::MakeLink(elsewhere, out);
  });
  Run();

  EXPECT_TRUE(ListTree(elsewhere).empty());
  EXPECT_NE(ReadFile(moved + "/CompileScript.php").find("$f[]=\"index.php\";"), std::string::npos);
}

// A FIFO put at the script's name while the copy runs (as anyone who may
// write into the output folder could) never holds the command up: the
// script takes its place. Should the write block after all, the watchdog
// opens the FIFO's other end so that the test ends and fails.
TEST_F(CompileCommandTest, FifoAtTheScriptsNameDoesNotBlock) {
  const std::string script = site + "Compiled/CompileScript.php";
  window.on_pump = [&script] {
    mkfifo(script.c_str(), 0666);
    return true;
  };
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false, watchdog_fired = false;
  int reader = -1;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (done.wait_for(lock, std::chrono::seconds(10), [&] { return finished; })) return;
    watchdog_fired = true;
    // Held open until the command is done, so the write finds a reader.
    reader = open(script.c_str(), O_RDONLY | O_NONBLOCK);
  });
  try {
    Run();
  } catch (const FileError& error) {
    ADD_FAILURE() << error.what();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
  if (reader >= 0) close(reader);
  EXPECT_FALSE(watchdog_fired) << "the script write blocked on the FIFO";
  struct stat st = {};
  ASSERT_EQ(lstat(script.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(ReadFile(script).find("$f[]=\"index.php\";"), std::string::npos);
  EXPECT_EQ(opened.size(), 1u);
}

// The list holds its files grouped by folder, and the deletions make use of
// that; any other order must delete exactly the same files. Each order runs
// in a site of short paths and again below folders whose names alone are
// longer than the system's path limit.
TEST_F(CompileCommandTest, CheckedFilesAreDeletedWhateverTheirOrder) {
  // "a/bx.php" next to folder "a/b", and "ab" next to "a": a name is not a
  // folder just because it starts with the folder's name.
  const std::vector<std::string> files = {"index.php",  "a/x.php",   "a/y.php",      "a/bx.php",
                                          "a/keep.txt", "a/b/x.php", "a/b/keep.php", "a/b/c/x.php",
                                          "ab/x.php",   "b/x.php"};
  struct Case {
    const char* label;
    std::vector<std::string> checked;
  } cases[] = {
      {"grouped",
       {"index.php", "a/x.php", "a/y.php", "a/bx.php", "a/b/x.php", "a/b/c/x.php", "ab/x.php",
        "b/x.php"}},
      {"folder revisited",
       {"a/x.php", "b/x.php", "a/y.php", "a/b/c/x.php", "ab/x.php", "a/b/x.php", "index.php",
        "a/bx.php"}},
      {"deep, shallow, deep",
       {"a/b/c/x.php", "index.php", "a/b/x.php", "a/x.php", "a/b/c/x.php", "b/x.php", "a/y.php"}},
      {"names sharing a start", {"a/b/x.php", "a/bx.php", "ab/x.php", "a/x.php", "b/x.php"}},
      {"missing on the way",
       {"a/x.php", "a/gone/x.php", "a/y.php", "index.php/x.php", "a/b/c/gone/x.php", "a/b/x.php",
        "gone.php", "b/x.php"}},
  };
  const std::vector<std::string> deep(PATH_MAX / 200 + 2, std::string(200, 'd'));
  for (const bool below_long_path : {false, true}) {
    std::string base;
    for (const std::string& folder : deep) base += folder + "/";
    if (!below_long_path) base.clear();
    std::vector<std::string> base_folders;
    if (below_long_path) base_folders = deep;
    const std::string test_site = htdocs + (below_long_path ? "/deepsite" : "/shortsite");
    testing_support::MakeFolders(test_site);
    for (const std::string& file : files) {
      std::vector<std::string> folders = base_folders;
      size_t start = 0;
      for (size_t slash; (slash = file.find('/', start)) != std::string::npos; start = slash + 1) {
        folders.push_back(file.substr(start, slash - start));
      }
      WriteFileAtDepth(test_site, folders, file.substr(start), "<?php // " + file);
    }
    const TreeState site_state = ReadTreeState(test_site);
    // What lies below the long folders, named from there, so that a failure
    // stays readable; the folders themselves are the same in every case.
    auto BelowBase = [&base](const TreeState& state) {
      TreeState below;
      for (const auto& [path, what] : state) {
        if (path.size() > base.size() && path.compare(0, base.size(), base) == 0) {
          below[path.substr(base.size())] = what;
        }
      }
      return below;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (below_long_path ? ", below a long path" : ""));
      const std::string out = test_site + "Compiled";
      testing_support::RemoveTreeOfAnyDepth(out);
      window.site_root = test_site;
      window.files.entries.clear();
      for (const std::string& path : c.checked) window.files.entries.push_back({base + path, true});
      window.files.entries.push_back({base + "a/b/keep.php", false});
      opened.clear();

      Run();

      TreeState copy = ReadTreeState(out);
      EXPECT_EQ(copy.erase("CompileScript.php"), 1u);
      TreeState expected = site_state;
      for (const std::string& path : c.checked) expected.erase(base + path);
      EXPECT_EQ(BelowBase(copy), BelowBase(expected));
      EXPECT_EQ(opened.size(), 1u);
    }
  }
}

TEST_F(CompileCommandTest, CheckedCopyThatCannotBeDeletedStopsBeforeTheScript) {
  // Listed as a file, then made a folder: the copy holds a folder there.
  testing_support::RemoveTree(site + "/lib/db.php");
  WriteFile(site + "/lib/db.php/inner.txt", "text");
  window.files.entries = {{"lib/db.php", true}, {"index.php", true}};
  const std::string out = site + "Compiled";
  try {
    Run();
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot delete file \"" + out + "/lib/db.php\": Is a directory");
  }
  EXPECT_EQ(ReadFile(out + "/lib/db.php/inner.txt"), "text");
  EXPECT_FALSE(Exists(out + "/index.php"));  // the other deletions still happen
  EXPECT_FALSE(Exists(out + "/CompileScript.php"));
  EXPECT_TRUE(opened.empty());
}

TEST_F(CompileCommandTest, ClosingTheProgramMidCopyStopsTheCommand) {
  window.on_pump = [this] { return window.pumps < 2; };
  Run();
  EXPECT_TRUE(IsFolder(site + "Compiled"));
  EXPECT_FALSE(Exists(site + "Compiled/CompileScript.php"));
  EXPECT_TRUE(opened.empty());
}

TEST_F(CompileCommandTest, MarksChangedDuringTheCopyCountButAnotherSitesListDoesNot) {
  // Unchecking during the copy counts: the list still belongs to this site,
  // and the file it kept as source is remembered as unticked.
  window.site_record_path = temp / "config/quillmark/sites.ini";
  window.files.entries = {{"index.php", true}, {"lib/db.php", true}};
  window.on_pump = [this] {
    window.files.entries[1].second = false;
    return true;
  };
  Run();
  const std::string out = site + "Compiled";
  EXPECT_FALSE(Exists(out + "/index.php"));
  EXPECT_EQ(ReadFile(out + "/lib/db.php"), "<?php echo 2;");
  const SiteRecord record = ReadSiteRecord(window.site_record_path);
  ASSERT_EQ(record.sites.size(), 1u);
  EXPECT_EQ(record.sites[0].unticked, std::vector<std::string>{"lib/db.php"});
  window.site_record_path.clear();

  // Another site chosen during the copy: this copy keeps the marks it
  // started with, so no checked file stays behind as source.
  testing_support::RemoveTree(out);
  window.files.entries = {{"index.php", true}, {"lib/db.php", true}};
  window.on_pump = [this] {
    window.site_root = htdocs + "/other";
    window.files.entries = {{"other.php", true}};
    return true;
  };
  opened.clear();
  Run();
  EXPECT_FALSE(Exists(out + "/index.php"));
  EXPECT_FALSE(Exists(out + "/lib/db.php"));
  std::string script = ReadFile(out + "/CompileScript.php");
  EXPECT_NE(script.find("$f[]=\"index.php\";\n$f[]=\"lib/db.php\";\n"), std::string::npos)
      << script;
  EXPECT_EQ(opened, std::vector<std::string>{"http://localhost/mysiteCompiled/CompileScript.php"});
}

// Checked files are never written into the copy, only to be deleted; all
// the others are. A checked file is still looked at: something in its place
// in the copy is reported as when copying it, and then deleted as a checked
// file's copy would be.
TEST_F(CompileCommandTest, CheckedFilesAreNeverCreated) {
  window.files.entries = {{"index.php", true}, {"lib/db.php", true}};
  std::vector<std::string> created;
  {
    testing_support::FileSystemHooksGuard disarm;
    testing_support::RecordCreatedFiles(&created);
    Run();
  }
  std::sort(created.begin(), created.end());
  EXPECT_EQ(created, (std::vector<std::string>{"CompileScript.php", "logo.png"}));
  EXPECT_EQ(ListTree(site + "Compiled"),
            (std::vector<std::string>{"CompileScript.php", "img/", "img/logo.png", "lib/"}));

  // Something put in a checked file's place while the copy runs: alone in
  // its folder, and among several checked files of one folder.
  for (int i = 1; i <= 3; ++i) WriteFile(site + "/lib/more" + std::to_string(i) + ".php", "<?php");
  const std::string out = site + "Compiled";
  for (const char* in_the_way : {"index.php", "lib/more2.php"}) {
    SCOPED_TRACE(in_the_way);
    window.files.entries = {{"index.php", true},
                            {"lib/db.php", true},
                            {"lib/more1.php", true},
                            {"lib/more2.php", true},
                            {"lib/more3.php", true}};
    testing_support::RemoveTree(out);
    const std::string planted = out + "/" + in_the_way;
    window.on_pump = [&] {
      if (Exists(out + "/lib") && !Exists(planted)) WriteFile(planted, "in the way");
      return true;
    };
    try {
      Run();
      ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot create file \"" + planted +
                    "\": File exists; 1 entry was not copied, so the compile script "
                    "was not written");
    }
    EXPECT_FALSE(Exists(planted));
    EXPECT_EQ(ListTree(out), (std::vector<std::string>{"img/", "img/logo.png", "lib/"}));
  }
}

// The marks as they are after the copy decide what the copy holds, however
// they changed during it: the output is what copying everything and then
// deleting the files checked after the copy would give. A list rebuilt for
// this site counts as it is; one rebuilt for another site does not.
TEST_F(CompileCommandTest, MarksChangedDuringTheCopyGiveTheOutputOfCopyThenDelete) {
  WriteFile(site + "/lib/util.php", "<?php echo 3;");
  using Entries = std::vector<std::pair<std::string, bool>>;
  const Entries at_start = {{"index.php", true}, {"lib/db.php", false}, {"lib/util.php", true}};
  struct Case {
    const char* label;
    std::function<void(FakeMainWindow&)> during_copy;
    std::vector<std::string> deleted;  // from the copy, as checked after it
  } cases[] = {
      {"nothing changes", [](FakeMainWindow&) {}, {"index.php", "lib/util.php"}},
      {"a checked file unchecked",
       [](FakeMainWindow& w) { w.files.entries[0].second = false; },
       {"lib/util.php"}},
      {"an unchecked file checked",
       [](FakeMainWindow& w) { w.files.entries[1].second = true; },
       {"index.php", "lib/db.php", "lib/util.php"}},
      {"both ways at once",
       [](FakeMainWindow& w) {
         for (auto& entry : w.files.entries) entry.second = !entry.second;
       },
       {"lib/db.php"}},
      {"list rebuilt for this site",
       [this](FakeMainWindow& w) {
         w.site_root = site;
         w.files.entries = {{"index.php", false}, {"lib/db.php", true}, {"lib/util.php", false}};
       },
       {"lib/db.php"}},
      {"list rebuilt for another site",
       [this](FakeMainWindow& w) {
         w.site_root = htdocs + "/other";
         w.files.entries = {{"other.php", false}};
       },
       {"index.php", "lib/util.php"}},
  };
  const TreeState site_state = ReadTreeState(site);
  for (const Case& c : cases) {
    for (const int change_at : {1, 4}) {  // before any file, and part way
      SCOPED_TRACE(std::string(c.label) + ", at pump " + std::to_string(change_at));
      const std::string out = site + "Compiled";
      testing_support::RemoveTree(out);
      window.site_root = site;
      window.files.entries = at_start;
      window.pumps = 0;
      window.on_pump = [&] {
        if (window.pumps == change_at) c.during_copy(window);
        return true;
      };
      opened.clear();

      Run();

      TreeState expected = site_state;
      std::string listed;
      for (const std::string& path : c.deleted) {
        expected.erase(path);
        listed += "$f[]=\"" + path + "\";\n";
      }
      TreeState copy = ReadTreeState(out);
      const std::string script = ReadFile(out + "/CompileScript.php");
      copy.erase("CompileScript.php");
      EXPECT_EQ(copy, expected);
      EXPECT_EQ(script.rfind("<?php\n$f = array();\n" + listed + "function quillmark_number(", 0),
                0u)
          << script;
      EXPECT_EQ(opened.size(), 1u);
      EXPECT_EQ(window.busy_depth, 0);
    }
  }
}

// A file another program holds a write lease on is copied as a plain open
// would copy it: the open waits while the holder gives the lease up.
TEST_F(CompileCommandTest, FileUnderAnotherProgramsLeaseIsCopied) {
  window.files.entries = {{"index.php", false}, {"lib/db.php", true}};
  const std::string leased = site + "/index.php";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    alarm(60);
    sigset_t lease_break;
    sigemptyset(&lease_break);
    sigaddset(&lease_break, SIGIO);
    sigprocmask(SIG_BLOCK, &lease_break, nullptr);
    const int fd = open(leased.c_str(), O_RDWR);
    const char taken = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &taken, 1) != 1 || taken != 'y') _exit(1);
    int signal_number = 0;
    sigwait(&lease_break, &signal_number);
    _exit(fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 2);
  }
  close(ready[1]);
  char taken = 'n';
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  if (taken != 'y') {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "this file system takes no leases";
  }

  Run();

  int status = -1;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder saw no lease break";
  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(ReadFile(site + "Compiled/index.php"), "<?php echo 1;");
  EXPECT_EQ(opened.size(), 1u);
}

// Once the script is written the command holds nothing of the copy open: the
// browser may run for hours, and meanwhile the drive must unmount and a
// deleted output folder must go.
TEST_F(CompileCommandTest, NothingOfTheCopyIsOpenWhileTheBrowserRuns) {
  // Checked only during the copy: it is copied, then deleted through the
  // folders on its way.
  WriteFile(site + "/lib/deep/er/x.php", "<?php");
  window.files.entries = {{"index.php", true}, {"lib/deep/er/x.php", false}};
  window.on_pump = [this] {
    window.files.entries[1].second = true;
    return true;
  };
  std::vector<std::string> open_while_browsing;
  RunCompileCommand(window, [&](const std::string&) {
    const std::string fds = "/proc/self/fd";
    for (const std::string& fd : ListTree(fds)) {
      char target[4096];
      const ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string path(target, static_cast<size_t>(length));
      if (path.rfind(site, 0) == 0) open_while_browsing.push_back(path);
    }
  });
  EXPECT_TRUE(open_while_browsing.empty()) << open_while_browsing.front();
  EXPECT_TRUE(Exists(site + "Compiled/CompileScript.php"));
  EXPECT_FALSE(Exists(site + "Compiled/lib/deep/er/x.php"));
}

TEST_F(CompileCommandTest, NestedSiteAndAwkwardNamesGiveAnEncodedUrl) {
  const std::string nested = htdocs + "/a b/s\"<x>";
  WriteFile(nested + "/index.php", "");
  window.site_root = nested;
  window.files.entries = {{"index.php", true}};
  Run();
  EXPECT_EQ(opened, std::vector<std::string>{
                        "http://localhost/a%20b/s%22%3Cx%3ECompiled/CompileScript.php"});
}

}  // namespace
}  // namespace quillmark
