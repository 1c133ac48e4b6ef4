// The compile command when the disk or the site misbehaves: a full disk, a
// file that vanishes, a folder that becomes unreadable, a web server root
// the user may not write to, a file where the output folder should go, and
// paths longer than the system allows. Every case must end in its own
// message or FileError naming the path, leave the site exactly as it was,
// and write nothing outside the output folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/compile_command.h"
#include "core/discovery.h"
#include "core/file_error.h"
#include "core/file_writer.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tree_state.h"

namespace quillmark {
namespace {

using testing_support::ChangesOutside;
using testing_support::Exists;
using testing_support::FakeMainWindow;
using testing_support::IsFolder;
using testing_support::ReadFile;
using testing_support::ReadTreeState;
using testing_support::TempFolder;
using testing_support::TreeState;
using testing_support::WriteFile;
using testing_support::WriteFileAtDepth;

constexpr uid_t kNobody = 65534;

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// How one run of the command ended.
struct Outcome {
  bool thrown = false;
  std::string error;                  // FileError text
  std::vector<std::string> messages;  // message boxes
  std::vector<std::string> opened;    // URLs handed to the browser
};

Outcome RunCommand(FakeMainWindow& window) {
  Outcome outcome;
  try {
    RunCompileCommand(window, [&](const std::string& url) { outcome.opened.push_back(url); });
  } catch (const FileError& error) {
    outcome.thrown = true;
    outcome.error = error.what();
  }
  outcome.messages = window.messages;
  return outcome;
}

// Runs the command in a child process, prepared by `prepare` (drop to
// another user, lower a limit), and brings the outcome back.
Outcome RunCommandInChild(FakeMainWindow& window, const std::function<bool()>& prepare) {
  Outcome outcome;
  int channel[2];
  if (pipe(channel) != 0) {
    ADD_FAILURE() << "pipe";
    return outcome;
  }
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    if (!prepare()) _exit(3);
    Outcome result = RunCommand(window);
    std::string report = std::string(result.thrown ? "1" : "0") + '\0' + result.error + '\0' +
                         std::to_string(result.opened.size()) + '\0';
    for (const std::string& message : result.messages) report += message + '\0';
    _exit(WriteAll(channel[1], report.data(), report.size()) ? 0 : 4);
  }
  close(channel[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = report.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(report.substr(start, end - start));
  }
  if (fields.size() < 3) return outcome;
  outcome.thrown = fields[0] == "1";
  outcome.error = fields[1];
  outcome.opened.resize(std::stoul(fields[2]));
  outcome.messages.assign(fields.begin() + 3, fields.end());
  return outcome;
}

bool BecomeNobody() { return setgid(kNobody) == 0 && setuid(kNobody) == 0; }

// Root passes every permission check, so where a case needs the system to
// refuse, root runs the command as nobody; an ordinary user is refused
// already and runs it as itself.
bool RunningAsRoot() { return geteuid() == 0; }
bool BecomeOrdinaryUser() { return !RunningAsRoot() || BecomeNobody(); }

void ChownTree(const std::string& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
  if (!IsFolder(path) || testing_support::IsLink(path)) return;
  for (const std::string& entry : testing_support::ListTree(path)) {
    std::string full = path + "/" + entry;
    if (full.back() == '/') full.pop_back();
    ASSERT_EQ(lchown(full.c_str(), uid, uid), 0) << full;
  }
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A site in a temporary "htdocs", the window set up as after choosing both
// roots (every PHP file listed by the real discovery, all checked), and a
// record of both trees. After each test: the site is exactly as recorded
// (or as the test says the fault left it), and nothing outside the output
// folder changed anywhere in htdocs.
class CompileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    htdocs = temp / "htdocs";
    testing_support::MakeFolders(htdocs);
  }

  void MakeSite(const std::string& site_path) {
    site = site_path;
    output = site + "Compiled";
    WriteFile(site + "/index.php", "<?php echo 'home';");
    WriteFile(site + "/lib/db.php", "<?php echo 'db';");
    WriteFile(site + "/lib/util.php", "<?php echo 'util';");
    WriteFile(site + "/img/logo.png", RandomBytes(3000, 1));
    WriteFile(site + "/README", "read me");
    WriteFile(htdocs + "/other/index.php", "<?php echo 'another site';");
  }

  // The site made as MakeSite makes it, owned by the user that
  // BecomeOrdinaryUser makes the command run as.
  void MakeSiteOfTheOrdinaryUser(const std::string& site_path) {
    MakeSite(site_path);
    if (RunningAsRoot()) {
      ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
      ChownTree(htdocs, kNobody);
    }
  }

  // Lists the site as "Website root" does and records both trees.
  void ChooseRootsAndRecord() {
    window.web_server_root = htdocs;
    window.site_root = site;
    ListMatchingFiles(window.files, site, "*.php*");
    window.files.SetAllChecked(true);
    Record();
  }

  void Record() {
    site_before = ReadTreeState(site);
    htdocs_before = ReadTreeState(htdocs);
    site_expected = site_before;
    recorded = true;
  }

  void TearDown() override {
    if (recorded) {
      EXPECT_EQ(ReadTreeState(site), site_expected) << "the site changed";
      const std::string output_below_htdocs = output.substr(htdocs.size() + 1);
      for (const std::string& change :
           ChangesOutside(htdocs_before, ReadTreeState(htdocs), output_below_htdocs)) {
        ADD_FAILURE() << "outside the output folder: " << change;
      }
    }
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    testing_support::RemoveTreeOfAnyDepth(htdocs);
  }

  // Every file of the output is its source or the start of it: a failure may
  // cut a copy short but never write other bytes.
  void ExpectOutputFilesArePrefixesOfTheirSources() {
    for (const auto& [path, what] : ReadTreeState(output)) {
      if (!StartsWith(what, "file ") || path == "CompileScript.php") continue;
      const std::string copy = ReadFile(output + "/" + path);
      const std::string source = ReadFile(site + "/" + path);
      EXPECT_EQ(source.compare(0, copy.size(), copy), 0) << path;
    }
  }

  TempFolder temp;
  std::string htdocs, site, output;
  FakeMainWindow window;
  TreeState site_before, site_expected, htdocs_before;
  bool recorded = false;
  std::string mounted;
};

const char kNotWritten[] = "not copied, so the compile script was not written";

TEST_F(CompileFaultTest, FullDiskDuringTheCopyNamesTheFileAndWritesNoScript) {
  // A small file system of its own when we may mount one; otherwise a file
  // size limit makes every write past it fail the same way.
  const bool small_disk = mount("tmpfs", htdocs.c_str(), "tmpfs", 0, "size=1m") == 0;
  if (small_disk) mounted = htdocs;
  MakeSite(htdocs + "/site");
  WriteFile(site + "/big/a.bin", RandomBytes(300 << 10, 2));
  WriteFile(site + "/big/b.bin", RandomBytes(300 << 10, 3));
  ChooseRootsAndRecord();

  const Outcome outcome = RunCommandInChild(window, [small_disk] {
    if (small_disk) return true;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {200 << 10, 200 << 10};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  });

  ASSERT_TRUE(outcome.thrown);
  EXPECT_TRUE(StartsWith(outcome.error, "Cannot write file \"" + output + "/big/"))
      << outcome.error;
  EXPECT_NE(outcome.error.find(small_disk ? "No space left on device" : "File too large"),
            std::string::npos)
      << outcome.error;
  EXPECT_NE(outcome.error.find(kNotWritten), std::string::npos) << outcome.error;
  EXPECT_FALSE(Exists(output + "/CompileScript.php"));
  EXPECT_TRUE(outcome.opened.empty());
  ExpectOutputFilesArePrefixesOfTheirSources();
}

TEST_F(CompileFaultTest, DiskFullJustAtTheScriptNamesTheScript) {
  if (mount("tmpfs", htdocs.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  mounted = htdocs;
  MakeSite(htdocs + "/site");
  // Nothing checked: no deletion frees space before the script is written.
  ChooseRootsAndRecord();
  window.files.SetAllChecked(false);
  // Fill the disk, then free exactly what the copy needs: the copy fits and
  // the script does not.
  struct statvfs fs;
  ASSERT_EQ(statvfs(htdocs.c_str(), &fs), 0);
  size_t needed = 0;
  for (const auto& [path, what] : site_before) {
    if (!StartsWith(what, "file ")) continue;
    struct stat st;
    ASSERT_EQ(stat((site + "/" + path).c_str(), &st), 0);
    needed += (static_cast<size_t>(st.st_size) + fs.f_bsize - 1) / fs.f_bsize * fs.f_bsize;
  }
  const std::string filler = temp / "htdocs/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(fs.f_bsize, 'f');
  size_t filled = 0;
  while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    filled += block.size();
  }
  ASSERT_GE(filled, needed);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(filled - needed)), 0);
  close(fd);
  Record();

  const Outcome outcome = RunCommand(window);

  ASSERT_TRUE(outcome.thrown);
  EXPECT_EQ(outcome.error,
            "Cannot write file \"" + output + "/CompileScript.php\": No space left on device")
      << outcome.error;
  EXPECT_TRUE(outcome.opened.empty());
  // The copy itself is whole.
  TreeState copy = ReadTreeState(output);
  copy.erase("CompileScript.php");
  EXPECT_EQ(copy, site_before);
}

TEST_F(CompileFaultTest, FileVanishingBeforeItsCopyIsNamed) {
  MakeSite(htdocs + "/site");
  ChooseRootsAndRecord();
  // The site's own entries are read before the first entry is copied.
  window.on_pump = [this] {
    if (window.pumps == 1) unlink((site + "/index.php").c_str());
    return true;
  };
  site_expected.erase("index.php");
  htdocs_before.erase("site/index.php");

  const Outcome outcome = RunCommand(window);

  ASSERT_TRUE(outcome.thrown);
  EXPECT_EQ(outcome.error, "Cannot open file \"" + site +
                               "/index.php\": No such file or directory; 1 entry was " +
                               kNotWritten);
  EXPECT_FALSE(Exists(output + "/CompileScript.php"));
  EXPECT_TRUE(outcome.opened.empty());
  ExpectOutputFilesArePrefixesOfTheirSources();
}

TEST_F(CompileFaultTest, FolderUnreadableMidCopyIsNamed) {
  // The command runs as an ordinary user who owns the tree and takes the
  // permission away during the copy.
  MakeSiteOfTheOrdinaryUser(htdocs + "/site");
  ChooseRootsAndRecord();
  window.on_pump = [this] {
    if (window.pumps == 1) chmod((site + "/lib").c_str(), 0);
    return true;
  };

  const Outcome outcome = RunCommandInChild(window, BecomeOrdinaryUser);
  chmod((site + "/lib").c_str(), 0755);

  ASSERT_TRUE(outcome.thrown);
  EXPECT_EQ(outcome.error, "Cannot read folder \"" + site +
                               "/lib\": Permission denied; "
                               "1 entry was " +
                               kNotWritten);
  EXPECT_FALSE(Exists(output + "/lib"));
  EXPECT_FALSE(Exists(output + "/CompileScript.php"));
  EXPECT_TRUE(outcome.opened.empty());
  ExpectOutputFilesArePrefixesOfTheirSources();
}

// A checked file is not copied, since it would only be deleted again, but
// it is still opened: one the user may not read is reported as it would be
// when copying it.
TEST_F(CompileFaultTest, CheckedFileThatCannotBeReadIsStillReported) {
  MakeSiteOfTheOrdinaryUser(htdocs + "/site");
  ChooseRootsAndRecord();
  ASSERT_EQ(chmod((site + "/lib/db.php").c_str(), 0), 0);

  const Outcome outcome = RunCommandInChild(window, BecomeOrdinaryUser);
  chmod((site + "/lib/db.php").c_str(), 0644);

  ASSERT_TRUE(outcome.thrown);
  EXPECT_EQ(outcome.error, "Cannot open file \"" + site +
                               "/lib/db.php\": Permission denied; 1 entry was " + kNotWritten);
  EXPECT_FALSE(Exists(output + "/lib/db.php"));
  EXPECT_FALSE(Exists(output + "/CompileScript.php"));
  EXPECT_TRUE(outcome.opened.empty());
}

// A folder of the site owned by someone else that the user reaches only
// through its group (mode 0070), holding a file only the group may read
// (0040): the copy, owned by the user, must be usable by its owner, or the
// file could not be made in it, nor read or compiled later.
TEST_F(CompileFaultTest, FolderReachedOnlyThroughTheGroupIsCopiedForItsOwner) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "a folder owned by another user needs root to be made";
  }
  constexpr gid_t kSharedGroup = 4242;  // a group of the user's, needing no name
  MakeSite(htdocs + "/site");
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  ChownTree(htdocs, kNobody);
  const std::string shared = site + "/shared";
  WriteFile(shared + "/notes.txt", "group only");
  ASSERT_EQ(chown(shared.c_str(), 0, kSharedGroup), 0);
  ASSERT_EQ(chown((shared + "/notes.txt").c_str(), 0, kSharedGroup), 0);
  ASSERT_EQ(chmod((shared + "/notes.txt").c_str(), 0040), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0070), 0);
  ChooseRootsAndRecord();

  const Outcome outcome = RunCommandInChild(window, [] {
    const gid_t groups[] = {kSharedGroup};
    umask(022);
    return setgroups(1, groups) == 0 && BecomeNobody();
  });

  EXPECT_FALSE(outcome.thrown) << outcome.error;
  EXPECT_EQ(outcome.opened.size(), 1u);
  struct stat folder, file;
  ASSERT_EQ(stat((output + "/shared").c_str(), &folder), 0);
  ASSERT_EQ(stat((output + "/shared/notes.txt").c_str(), &file), 0);
  EXPECT_EQ(folder.st_uid, kNobody);
  EXPECT_EQ(folder.st_mode & 07777, 0750u) << std::oct << (folder.st_mode & 07777);
  EXPECT_EQ(file.st_mode & 07777, 0640u) << std::oct << (file.st_mode & 07777);
  EXPECT_EQ(ReadFile(output + "/shared/notes.txt"), "group only");
}

TEST_F(CompileFaultTest, WebServerRootTheUserMayNotWriteTo) {
  // Root's htdocs is closed to nobody; an ordinary user closes its own.
  MakeSite(htdocs + "/site");
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  ChooseRootsAndRecord();
  ASSERT_EQ(chmod(htdocs.c_str(), RunningAsRoot() ? 0755 : 0555), 0);

  const Outcome outcome = RunCommandInChild(window, BecomeOrdinaryUser);
  chmod(htdocs.c_str(), 0755);

  ASSERT_TRUE(outcome.thrown);
  EXPECT_EQ(outcome.error, "Cannot create folder \"" + output + "\": Permission denied");
  EXPECT_FALSE(Exists(output));
  EXPECT_TRUE(outcome.opened.empty());
}

TEST_F(CompileFaultTest, OutputNameAlreadyTakenByAFileOrALink) {
  MakeSite(htdocs + "/site");
  WriteFile(htdocs + "/elsewhere/keep.txt", "keep");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;  // a refusal, or else
    std::string error;    // the FileError
  } cases[] = {
      {"a plain file", [&] { WriteFile(output, "not a folder"); }, "",
       "Cannot create folder \"" + output + "\": File exists"},
      // The command never writes through a link, whatever it leads to.
      {"a link to a folder", [&] { testing_support::MakeLink(htdocs + "/elsewhere", output); },
       kOutputFolderExistsMessage, ""},
      {"a link to a file",
       [&] { testing_support::MakeLink(htdocs + "/elsewhere/keep.txt", output); }, "",
       "Cannot create folder \"" + output + "\": File exists"},
      {"a dangling link", [&] { testing_support::MakeLink(htdocs + "/nowhere", output); }, "",
       "Cannot create folder \"" + output + "\": File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RemoveTree(output);
    c.make();
    window.messages.clear();
    window.files.Clear();
    ChooseRootsAndRecord();
    const TreeState output_before = ReadTreeState(htdocs);

    const Outcome outcome = RunCommand(window);

    EXPECT_EQ(outcome.thrown, !c.error.empty());
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.messages,
              c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    EXPECT_TRUE(outcome.opened.empty());
    // Here not even the output folder's name may change.
    EXPECT_EQ(ReadTreeState(htdocs), output_before);
    EXPECT_FALSE(Exists(htdocs + "/nowhere"));
  }
}

// Nested folders whose names add up to more than the system's path limit.
std::vector<std::string> FoldersLongerThanPathMax(char letter) {
  return std::vector<std::string>(PATH_MAX / 200 + 2, std::string(200, letter));
}

std::string JoinFolders(const std::vector<std::string>& folders) {
  std::string path;
  for (const std::string& folder : folders) path += "/" + folder;
  return path;
}

TEST_F(CompileFaultTest, FilesBelowThePathLimitOfTheSystemAreCopiedAndDeleted) {
  // The site's own path is short; the files deep inside are not. The copy
  // works folder by folder, and the checked deep file must not stay behind
  // in the copy as source.
  MakeSite(htdocs + "/site");
  const std::vector<std::string> deep = FoldersLongerThanPathMax('d');
  WriteFileAtDepth(site, deep, "deep.php", "<?php echo 'deep source';");
  WriteFileAtDepth(site, deep, "deep.txt", "deep text");
  ChooseRootsAndRecord();
  const std::string deep_php = JoinFolders(deep).substr(1) + "/deep.php";
  ASSERT_EQ(window.files.Count(), 4);  // the deep file is listed too

  const Outcome outcome = RunCommand(window);

  const TreeState copy = ReadTreeState(output);
  if (outcome.thrown) {
    // Refusing is fine, as long as the path is named.
    EXPECT_NE(outcome.error.find(deep_php), std::string::npos) << outcome.error;
    EXPECT_EQ(copy.count("CompileScript.php"), 0u);
  } else {
    EXPECT_EQ(copy.count(deep_php), 0u) << "the checked deep file stayed in the copy";
    EXPECT_EQ(copy.count("CompileScript.php"), 1u);
    EXPECT_EQ(outcome.opened.size(), 1u);
  }
  EXPECT_EQ(copy.at(deep_php.substr(0, deep_php.size() - 3) + "txt"),
            site_before.at(deep_php.substr(0, deep_php.size() - 3) + "txt"));
}

TEST_F(CompileFaultTest, OutputPathsTheSystemCannotNameAreRefusedWithTheirPath) {
  struct Case {
    std::string name;
    std::string site;
  } cases[] = {
      // The site folder's name fits; with "Compiled" it is too long.
      {"name", htdocs + "/" + std::string(250, 's')},
      // The whole site path is beyond the limit.
      {"path", htdocs + JoinFolders(FoldersLongerThanPathMax('p'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site = c.site;
    output = site + "Compiled";
    std::vector<std::string> folders;
    for (size_t at = htdocs.size() + 1; at < site.size();) {
      size_t slash = site.find('/', at);
      if (slash == std::string::npos) slash = site.size();
      folders.push_back(site.substr(at, slash - at));
      at = slash + 1;
    }
    WriteFileAtDepth(htdocs, folders, "index.php", "<?php");
    window.web_server_root = htdocs;
    window.site_root = site;
    window.files.entries = {{"index.php", true}};
    window.messages.clear();
    Record();

    const Outcome outcome = RunCommand(window);

    ASSERT_TRUE(outcome.thrown);
    EXPECT_EQ(outcome.error, "Cannot create folder \"" + output + "\": File name too long");
    EXPECT_TRUE(outcome.opened.empty());
    EXPECT_EQ(ReadTreeState(htdocs), htdocs_before);
  }
}

}  // namespace
}  // namespace quillmark
