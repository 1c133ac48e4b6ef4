/*
 * Runs OpenInBrowser against a small shell script named "firefox" placed in temporary folders,
 * with PATH pointed at them. The script leaves its traces beside itself: "args" shows what it was
 * started with, and "done" appears only after its sleep, so finding "done" right after the call
 * shows that the call waited. PATH and the current folder belong to the whole process, so the
 * fixture puts PATH back after each test, and the one test that changes folder returns by itself.
 */
#include "launch/browser_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_folder.h"

namespace quillmark {
namespace {

using testing_support::Exists;
using testing_support::MakeFolders;
using testing_support::ReadFile;
using testing_support::TempFolder;
using testing_support::WriteFile;

// Records its arguments NUL-separated next to itself, takes a while like a
// real browser, and only then leaves a "done" marker.
constexpr char kStandInBrowser[] =
    "#!/bin/sh\n"
    "PATH=/usr/local/bin:/usr/bin:/bin\n"  // the tests narrow PATH down
    "here=\"${0%/*}\"\n"
    "for arg in \"$@\"; do printf '%s\\0' \"$arg\" >> \"$here/args\"; done\n"
    "sleep 0.3\n"
    ": > \"$here/done\"\n";

// A failed ASSERT here leaves only this helper, not the test that called it.
void MakeStandInBrowser(const std::string& folder, mode_t mode) {
  const std::string path = folder + "/firefox";
  WriteFile(path, kStandInBrowser);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class BrowserLauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Unset and empty must stay apart: the launcher falls back to its default list when PATH is
    // unset, but reads an empty PATH as the current folder.
    had_path_ = path != nullptr;
    if (had_path_) saved_path_ = path;
  }
  void TearDown() override {
    if (had_path_) {
      setenv("PATH", saved_path_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  void PutFirstOnPath(const std::string& folder) {
    setenv("PATH", (folder + ":" + saved_path_).c_str(), 1);
  }

  TempFolder temp_;

 private:
  bool had_path_ = false;
  std::string saved_path_;
};

TEST_F(BrowserLauncherTest, PassesTheUrlAsOneArgumentAndWaitsForTheEnd) {
  const std::string bin = temp_ / "bin";
  MakeFolders(bin);
  MakeStandInBrowser(bin, 0755);
  PutFirstOnPath(bin);
  const std::string url =
      "http://localhost/my site/\"x\";$(touch " + (temp_ / "pwned") + ")`id` 'q' & \\";

  OpenInBrowser(url);

  EXPECT_TRUE(Exists(bin + "/done")) << "returned before the browser ended";
  // The script ends each argument with a NUL, so a URL split at its blank would show a NUL in the
  // middle as well.
  EXPECT_EQ(ReadFile(bin + "/args"), url + std::string(1, '\0'));
  EXPECT_FALSE(Exists(temp_ / "pwned"));
}

TEST_F(BrowserLauncherTest, SkipsPathEntriesThatCannotBeRun) {
  const std::string not_executable = temp_ / "a";
  const std::string folder_named_firefox = temp_ / "b";
  const std::string usable = temp_ / "c";
  MakeFolders(not_executable);
  MakeFolders(folder_named_firefox + "/firefox");
  MakeFolders(usable);
  MakeStandInBrowser(not_executable, 0644);
  MakeStandInBrowser(usable, 0755);
  // The search passes over the first entry for its mode 0644 and the second because "firefox"
  // there is a folder, then takes the third.
  setenv("PATH", (not_executable + ":" + folder_named_firefox + ":" + usable).c_str(), 1);

  OpenInBrowser("http://localhost/x");

  EXPECT_FALSE(Exists(not_executable + "/args"));
  // The explicit length keeps the NUL: 18 characters of URL plus 1.
  EXPECT_EQ(ReadFile(usable + "/args"), std::string("http://localhost/x\0", 19));
}

// A script without a "#!" line is not a program to the system; a shell runs
// it, as every shell and execvp do.
TEST_F(BrowserLauncherTest, ScriptWithoutInterpreterLineIsRunByTheShell) {
  const std::string bin = temp_ / "bin";
  MakeFolders(bin);
  WriteFile(bin + "/firefox",
            std::string(kStandInBrowser).substr(std::string("#!/bin/sh\n").size()));
  ASSERT_EQ(chmod((bin + "/firefox").c_str(), 0755), 0);
  PutFirstOnPath(bin);
  const std::string url = "http://localhost/a b/$x'\"";

  OpenInBrowser(url);

  EXPECT_TRUE(Exists(bin + "/done")) << "returned before the browser ended";
  EXPECT_EQ(ReadFile(bin + "/args"), url + std::string(1, '\0'));
}

TEST_F(BrowserLauncherTest, EmptyPathElementMeansTheCurrentFolder) {
  MakeStandInBrowser(temp_.path(), 0755);
  const std::string empty = temp_ / "empty";
  MakeFolders(empty);
  // Splits into the empty folder, "" and the empty folder again; the middle element makes the
  // candidate "./firefox".
  setenv("PATH", (empty + "::" + empty).c_str(), 1);
  char* saved_folder = getcwd(nullptr, 0);
  ASSERT_NE(saved_folder, nullptr);
  ASSERT_EQ(chdir(temp_.path().c_str()), 0);

  OpenInBrowser("http://localhost/");

  EXPECT_EQ(chdir(saved_folder), 0);
  free(saved_folder);
  EXPECT_TRUE(Exists(temp_ / "done"));
}

TEST_F(BrowserLauncherTest, ErrorsWhenTheBrowserCannotBeStarted) {
  const std::string empty = temp_ / "empty";
  MakeFolders(empty);
  setenv("PATH", empty.c_str(), 1);
  try {
    OpenInBrowser("http://localhost/");
    ADD_FAILURE() << "no LaunchError";
  } catch (const LaunchError& error) {
    EXPECT_STREQ(error.what(), "Executable not found: \"firefox\"");
  }

  // Executable by its mode, but its interpreter does not exist.
  const std::string broken = temp_ / "broken";
  // The search accepts this file by type and mode. Starting it then fails because the interpreter
  // is missing, which is not ENOEXEC, so /bin/sh is not tried.
  WriteFile(broken + "/firefox", "#!/nonexistent/interpreter\n");
  ASSERT_EQ(chmod((broken + "/firefox").c_str(), 0755), 0);
  setenv("PATH", broken.c_str(), 1);
  try {
    OpenInBrowser("http://localhost/");
    ADD_FAILURE() << "no LaunchError";
  } catch (const LaunchError& error) {
    EXPECT_STREQ(error.what(), "Failed to Fork process");
  }
}

}  // namespace
}  // namespace quillmark
