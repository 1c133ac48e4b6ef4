#include "core/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/copy_workers.h"
#include "core/file_writer.h"
#include "tests/support/file_system_hooks.h"
#include "tests/support/reflink_mount.h"
#include "tests/support/temp_folder.h"

namespace quillmark {
namespace {

using testing_support::Acl;
using testing_support::IsFolder;
using testing_support::IsLink;
using testing_support::ListTree;
using testing_support::MakeFolders;
using testing_support::MakeLink;
using testing_support::ReadFile;
using testing_support::RemoveTree;
using testing_support::TempFolder;
using testing_support::WriteFile;

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

bool ReturnTrue() { return true; }

// Copies `src` into `dst` under the file-creation mask `mask`.
CopyFailures CopyWithMask(const std::string& src, const std::string& dst, mode_t mask) {
  const mode_t saved_mask = umask(mask);
  CopyFailures failures;
  CopyFolderTree(src, dst, ReturnTrue, &failures);
  umask(saved_mask);
  return failures;
}

// Copies in a child process, so that the copy can run as an unprivileged
// user, under a file-size limit or with few descriptors, and brings the
// failures back. A copy that hangs is ended by an alarm, so that it fails
// the test rather than stopping the run.
enum class Child {
  kAsIs,
  kAsNobody,
  kFileSizeLimit,
  kFewDescriptors,
  kAsNobodyOfUsersAndWebServer
};
// Root runs the child kAsNobodyOfUsersAndWebServer as nobody whose own group
// is "users", and who is also a member of the web server's group.
constexpr uid_t kNobody = 65534;
constexpr gid_t kUsersGroup = 100;
constexpr uid_t kWebServerUid = 33;  // www-data
constexpr gid_t kWebServerGroup = 33;
// Inside big.bin's last block, so that its last write is the one cut short.
constexpr rlim_t kFileSizeLimit = (3 << 20) - 1000;
constexpr unsigned kChildSecondsAtMost = 60;

CopyFailures CopyInChild(const std::string& src, const std::string& dst, Child how,
                         const PumpEventsFunction& pump = ReturnTrue,
                         const std::vector<std::string>* left_out = nullptr) {
  CopyFailures failures;
  failures.count = -1;  // what the parent reports when the child could not copy
  int channel[2];
  if (pipe(channel) != 0) return failures;
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    alarm(kChildSecondsAtMost);
    if (how == Child::kFewDescriptors) {
      struct rlimit limit = {64, 64};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(6);
    }
    if (how == Child::kAsNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    if (how == Child::kAsNobodyOfUsersAndWebServer) {
      const gid_t groups[] = {kUsersGroup, kWebServerGroup};
      if (setgroups(2, groups) != 0 || setgid(kUsersGroup) != 0 || setuid(kNobody) != 0) _exit(3);
    }
    if (how == Child::kFileSizeLimit) {
      signal(SIGXFSZ, SIG_IGN);  // so that writing past the limit fails with EFBIG
      struct rlimit limit = {kFileSizeLimit, kFileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
    }
    failures.count = 0;
    if (left_out) {
      FilesToLeaveOut leave_out(*left_out);
      OpenFolder into;
      if (!into.Open(nullptr, dst)) _exit(7);
      CopyFolderTree(src, into, dst, pump, &failures, &leave_out);
    } else {
      CopyFolderTree(src, dst, pump, &failures);
    }
    std::ostringstream report;
    report << failures.count << '\n'
           << failures.first_errno << '\n'
           << failures.stopped << '\n'
           << failures.first_what << '\n'
           << failures.first_path << '\n';
    const std::string text = report.str();
    _exit(WriteAll(channel[1], text.data(), text.size()) ? 0 : 5);
  }
  close(channel[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failures;
  std::istringstream report(text);
  report >> failures.count >> failures.first_errno >> failures.stopped;
  report.ignore();
  std::getline(report, failures.first_what);
  std::getline(report, failures.first_path);
  return failures;
}

class TreeCopyTest : public ::testing::Test {
 protected:
  // Entries the walk meets, counting every link, the cycle and the dangling
  // one: 11 at the top, img 1, v1.2 2, .git 2, .git/objects 1, ext 2, ext/sub 1.
  static constexpr int kEntryCount = 20;

  void SetUp() override {
    chmod(temp.path().c_str(), 0755);  // children running as nobody get in
    files = {
        {"index.php", "<?php echo 'hi'; ?>\n"},
        {"img/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
        {"README", "read me\n"},
        {"v1.2/page.php", "<?php ?>"},
        {".git/config", "[core]\n"},
        {".git/objects/ab", "blob"},
        {"empty.txt", ""},
        {"block.bin", RandomBytes(4096, 1)},
        {"big.bin", RandomBytes(3 << 20, 2)},
    };
    for (const auto& file : files) WriteFile(site + "/" + file.first, file.second);
    WriteFile(temp / "outside/o.php", "outside");
    WriteFile(temp / "outside/sub/deep.txt", "deep");
    MakeLink("index.php", site + "/link-to-file");
    MakeLink("../outside", site + "/ext");
    MakeLink("..", site + "/v1.2/up");
    MakeLink("nowhere", site + "/dangling");
    // Links are copied as what they point to.
    files["link-to-file"] = files["index.php"];
    files["ext/o.php"] = "outside";
    files["ext/sub/deep.txt"] = "deep";
    MakeFolders(out);
  }

  static std::vector<std::string> ExpectedTree() {
    std::vector<std::string> tree = {
        ".git/",  ".git/config",   ".git/objects/", ".git/objects/ab",
        "README", "big.bin",       "block.bin",     "empty.txt",
        "ext/",   "ext/o.php",     "ext/sub/",      "ext/sub/deep.txt",
        "img/",   "img/logo.png",  "index.php",     "link-to-file",
        "v1.2/",  "v1.2/page.php",
    };
    std::sort(tree.begin(), tree.end());
    return tree;
  }

  // Every file and folder of the site not in `not_copied` is in `dst`, files
  // byte for byte, and nothing in `dst` is a link.
  void ExpectCopied(const std::string& dst, const std::set<std::string>& not_copied = {}) {
    for (const std::string& entry : ExpectedTree()) {
      if (not_copied.count(entry)) continue;
      const std::string path = dst + "/" + entry;
      if (entry.back() == '/') {
        EXPECT_TRUE(IsFolder(path)) << entry;
      } else {
        EXPECT_TRUE(testing_support::IsRegularFile(path)) << entry;
        if (testing_support::IsRegularFile(path)) {
          EXPECT_TRUE(ReadFile(path) == files.at(entry)) << entry << " differs";
        }
      }
    }
    for (std::string entry : ListTree(dst)) {
      if (entry.back() == '/') entry.pop_back();  // lstat the link, not its target
      EXPECT_FALSE(IsLink(dst + "/" + entry)) << entry;
    }
  }

  TempFolder temp;
  const std::string site = temp / "site";
  const std::string out = temp / "out";
  std::map<std::string, std::string> files;  // path below the site -> bytes
};

TEST_F(TreeCopyTest, CopiesEveryEntryAsRealFilesAndFolders) {
  int pump_calls = 0;
  CopyFailures failures;
  CopyFolderTree(
      site, out, [&] { return ++pump_calls > 0; }, &failures);

  EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_path;
  EXPECT_FALSE(failures.stopped);
  EXPECT_EQ(pump_calls, kEntryCount);
  EXPECT_EQ(ListTree(out), ExpectedTree());
  ExpectCopied(out);
}

TEST_F(TreeCopyTest, LinkToTheCopyIsNotFollowedIntoIt) {
  MakeLink("../out", site + "/to-output");
  MakeLink("../..", site + "/img/to-parent");  // holds both the site and the copy
  CopyFailures failures;
  CopyFolderTree(site, out, ReturnTrue, &failures);
  EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_path;
  ExpectCopied(out);
  EXPECT_FALSE(testing_support::Exists(out + "/to-output"));
  EXPECT_FALSE(testing_support::Exists(out + "/img/to-parent/out"));
  EXPECT_FALSE(testing_support::Exists(out + "/img/to-parent/site"));
  EXPECT_TRUE(IsFolder(out + "/img/to-parent/outside/sub"));
}

// Whichever entry the program's closing falls on, nothing more is copied and
// the pump is not asked again, however deep the walk is at that moment; what
// was copied is whole (files handed to the copying threads and not yet
// started are dropped, so how much that is varies from run to run).
TEST_F(TreeCopyTest, PumpReturningFalseStopsTheWholeCopyAtOnce) {
  for (int stop_at = 1; stop_at <= kEntryCount; ++stop_at) {
    const std::string dst = temp / ("stop" + std::to_string(stop_at));
    MakeFolders(dst);
    int pump_calls = 0;
    CopyFailures failures;
    CopyFolderTree(
        site, dst, [&] { return ++pump_calls < stop_at; }, &failures);

    EXPECT_EQ(pump_calls, stop_at);
    EXPECT_TRUE(failures.stopped) << stop_at;
    EXPECT_EQ(failures.count, 0) << stop_at;
    const size_t copied = ListTree(dst).size();
    if (stop_at == 1) {
      EXPECT_EQ(copied, 0u);
    }
    EXPECT_LE(copied, ExpectedTree().size()) << stop_at;
    for (const std::string& entry : ListTree(dst)) {
      if (entry.back() == '/') continue;
      EXPECT_TRUE(ReadFile(dst + "/" + entry) == files.at(entry)) << stop_at << " " << entry;
    }
    RemoveTree(dst);
  }
}

// A copy never allows group and others more than its source: a file gets
// the default mode limited to its source's permission bits; a folder gets
// the default mode less the read and search bits its source withholds,
// while its write bits stay the default (compiled files are written into it
// later). Its owner, who made it, may always use it: a source reached only
// through its group is copied into something its owner can read and write.
// The time stamp is always the copy's own.
TEST_F(TreeCopyTest, CopiesGetTheDefaultModeButNeverMoreThanTheirSource) {
  enum Kind { kFile, kFolder };
  struct Case {
    Kind kind;
    mode_t source;
    mode_t mask;
    mode_t expected;
  } cases[] = {
      {kFile, 0644, 022, 0644},   {kFile, 0600, 022, 0600},   {kFile, 0640, 022, 0640},
      {kFile, 0604, 022, 0604},   {kFile, 0755, 022, 0644},   {kFile, 0444, 022, 0644},
      {kFile, 0644, 077, 0600},   {kFile, 0664, 002, 0664},   {kFile, 0644, 002, 0644},
      {kFile, 0777, 0, 0666},     {kFile, 0040, 022, 0640},   {kFile, 0004, 002, 0604},
      {kFile, 0000, 022, 0600},   {kFolder, 0755, 022, 0755}, {kFolder, 0700, 022, 0700},
      {kFolder, 0750, 022, 0750}, {kFolder, 0711, 022, 0711}, {kFolder, 0555, 022, 0755},
      {kFolder, 0500, 022, 0700}, {kFolder, 0755, 077, 0700}, {kFolder, 0755, 002, 0775},
      {kFolder, 0550, 002, 0770}, {kFolder, 0700, 0, 0722},   {kFolder, 0070, 022, 0750},
      {kFolder, 0005, 002, 0725}, {kFolder, 0000, 022, 0700},
  };
  const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};  // 2000
  int n = 0;
  for (const Case& c : cases) {
    std::ostringstream label;
    label << (c.kind == kFile ? "file 0" : "folder 0") << std::oct << c.source << " with mask 0"
          << c.mask;
    SCOPED_TRACE(label.str());
    // A source its owner may not read is copied only by root (or through its
    // group, as another test shows).
    const mode_t owner_needs = c.kind == kFile ? 0400 : 0500;
    if (geteuid() != 0 && (c.source & owner_needs) != owner_needs) continue;
    const std::string src = temp / ("mode-site" + std::to_string(++n));
    const std::string dst = temp / ("mode-copy" + std::to_string(n));
    const std::string entry = src + "/entry";
    if (c.kind == kFile) {
      WriteFile(entry, "content");
      utimensat(AT_FDCWD, entry.c_str(), long_ago, 0);
    } else {
      WriteFile(entry + "/inside.txt", "inside");
    }
    ASSERT_EQ(chmod(entry.c_str(), c.source), 0);
    MakeFolders(dst);

    const CopyFailures failures = CopyWithMask(src, dst, c.mask);

    EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_path;
    struct stat copied;
    ASSERT_EQ(lstat((dst + "/entry").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, c.expected)
        << "got 0" << std::oct << (copied.st_mode & 07777);
    if (c.kind == kFile) {
      EXPECT_TRUE(S_ISREG(copied.st_mode));
      EXPECT_GT(copied.st_mtim.tv_sec, long_ago[1].tv_sec);
    } else {
      EXPECT_TRUE(S_ISDIR(copied.st_mode));
      EXPECT_EQ(ReadFile(dst + "/entry/inside.txt"), "inside");
    }
  }
}

// A link in the site that leads into a folder of the copy dangles when the
// site is looked at and resolves once the copy has made that folder. The
// copy must not then enter the folder it is filling: it would nest the
// folder in itself until it ran out of descriptors.
TEST_F(TreeCopyTest, LinkIntoAFolderTheCopyMadeIsNotEntered) {
  MakeLink("../../out/img", site + "/img/ln");
  MakeLink("../../out/v1.2", site + "/v1.2/back-in");

  CopyFailures failures = CopyInChild(site, out, Child::kFewDescriptors);

  EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_path << " "
                               << failures.first_errno;
  EXPECT_EQ(ListTree(out), ExpectedTree());
  ExpectCopied(out);
}

// The hooks hear which sources were met by their own names and which
// through links, also when a file or folder becomes a link after its folder
// was read: it is then followed, as every link is, and said to be one.
TEST_F(TreeCopyTest, SourcesThatBecomeLinksAreFollowedAndSaidToBeLinks) {
  const struct {
    const char* label;
    const char* swapped;  // replaced by a link just before the copy opens it
    const char* target;   // what the link leads to, from the site
    const char* expected_file;
    const char* expected_bytes;
  } cases[] = {
      {"a file", "README", "../outside/o.php", "README", "outside"},
      {"a folder", "img", "../outside/sub", "img/deep.txt", "deep"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dst = temp / ("swapped-copy" + std::to_string(++n));
    MakeFolders(dst);
    std::mutex lock;
    std::map<std::string, bool> linked;  // source name or folder path -> through a link
    const FolderMadeFunction folder_made = [&](int, int, const std::string& relative, bool link) {
      std::lock_guard<std::mutex> hold(lock);
      linked[relative + "/"] = link;
      return 0;
    };
    const FileMadeFunction file_made = [&](int, const std::string& name, int, int, bool link) {
      std::lock_guard<std::mutex> hold(lock);
      linked[name] = link;
      return 0;
    };
    const std::string swapped = site + "/" + c.swapped;
    testing_support::FileSystemHooksGuard disarm;
    testing_support::BeforeOpening(c.swapped, [&] {
      ASSERT_EQ(rename(swapped.c_str(), (temp / ("was-" + std::to_string(n))).c_str()), 0);
      MakeLink(c.target, swapped);
    });
    OpenFolder into;
    ASSERT_TRUE(into.Open(nullptr, dst));
    CopyFailures failures;
    CopyFolderTree(site, into, dst, ReturnTrue, &failures, nullptr, &folder_made, &file_made);

    EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_path;
    EXPECT_EQ(ReadFile(dst + "/" + c.expected_file), c.expected_bytes);
    EXPECT_TRUE(linked.at(c.swapped == std::string("img") ? "img/" : c.swapped));
    EXPECT_TRUE(linked.at("link-to-file"));
    EXPECT_TRUE(linked.at("ext/"));
    EXPECT_FALSE(linked.at("index.php"));
    EXPECT_FALSE(linked.at("v1.2/"));
    EXPECT_FALSE(linked.at("page.php"));
    // Put back for the next case.
    ASSERT_EQ(unlink(swapped.c_str()), 0);
    ASSERT_EQ(rename((temp / ("was-" + std::to_string(n))).c_str(), swapped.c_str()), 0);
  }
}

// A folder of the copy swapped for a link to a folder elsewhere just after
// the copy made it: nothing is written through the link.
TEST_F(TreeCopyTest, FolderSwappedForALinkRightAfterItWasMadeIsNotWrittenThrough) {
  const std::string elsewhere = temp / "elsewhere";
  MakeFolders(elsewhere);
  testing_support::FileSystemHooksGuard disarm;
  testing_support::AfterMakingFolder("img", [&] {
    rename((out + "/img").c_str(), (temp / "moved-img").c_str());
    MakeLink(elsewhere, out + "/img");
  });
  CopyFailures failures;
  CopyFolderTree(site, out, ReturnTrue, &failures);

  EXPECT_TRUE(ListTree(elsewhere).empty());
  EXPECT_EQ(failures.count, 1);
  EXPECT_EQ(failures.first_what, "Cannot open folder");
  EXPECT_EQ(failures.first_path, out + "/img");
  // A link met where a folder is opened without following links.
  EXPECT_TRUE(failures.first_errno == ENOTDIR || failures.first_errno == ELOOP)
      << failures.first_errno;
  ASSERT_EQ(unlink((out + "/img").c_str()), 0);  // the planted link
  ExpectCopied(out, {"img/", "img/logo.png"});
}

// A file replaced by a FIFO after its folder was listed: opening it must not
// wait for a writer that never comes.
TEST_F(TreeCopyTest, FifoSwappedInForAListedFileIsRefusedWithoutWaiting) {
  const std::string readme = site + "/README";
  bool swapped = false;
  CopyFailures failures = CopyInChild(site, out, Child::kAsIs, [&] {
    if (!swapped) {
      swapped = unlink(readme.c_str()) == 0 && mkfifo(readme.c_str(), 0644) == 0;
    }
    return true;
  });

  EXPECT_EQ(failures.count, 1);
  EXPECT_EQ(failures.first_what, "Not a regular file");
  EXPECT_EQ(failures.first_path, readme);
  EXPECT_EQ(failures.first_errno, EINVAL);
  EXPECT_FALSE(testing_support::Exists(out + "/README"));
  ExpectCopied(out, {"README"});
}

// A checked file, left out of the copy, that the user may not read is
// reported as copying it would have been; what may decide is the owner's
// bits for its owner, an access list for anyone else, and nothing for root.
TEST_F(TreeCopyTest, LeftOutFilesTheUserMayNotReadAreReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the files belong to other users";
  const std::string listed = site + "/block.bin";
  const std::vector<std::string> left_out{"block.bin"};
  const struct {
    const char* label;
    std::string setup;  // run on the listed file
    Child how;
    int error;  // 0: readable, no failure
  } cases[] = {
      {"another's file, closed to others", "chmod 0600", Child::kAsNobody, EACCES},
      {"another's file, an entry lets the user read", "chmod 0600 {} && setfacl -m u:nobody:r",
       Child::kAsNobody, 0},
      {"the user's own file, closed to its owner", "chown nobody {} && chmod 0244",
       Child::kAsNobody, EACCES},
      {"root reads a file closed to everyone", "chmod 0", Child::kAsIs, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.setup.find("setfacl") != std::string::npos &&
        system("setfacl --version >/dev/null 2>&1") != 0) {
      continue;
    }
    std::string command = c.setup;
    for (size_t at; (at = command.find("{}")) != std::string::npos;) command.replace(at, 2, listed);
    ASSERT_EQ(system((command + " " + listed).c_str()), 0) << command;
    const std::string dst = temp / ("unreadable" + std::to_string(++n));
    MakeFolders(dst);
    chown(dst.c_str(), kNobody, static_cast<gid_t>(-1));
    const CopyFailures failures = CopyInChild(site, dst, c.how, ReturnTrue, &left_out);
    if (c.error == 0) {
      EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_path;
    } else {
      EXPECT_EQ(failures.count, 1);
      EXPECT_EQ(failures.first_what, "Cannot open file");
      EXPECT_EQ(failures.first_path, listed);
      EXPECT_EQ(failures.first_errno, c.error);
    }
    EXPECT_FALSE(testing_support::Exists(dst + "/block.bin"));
    ASSERT_EQ(system(("setfacl -b " + listed + " 2>/dev/null; chown root " + listed +
                      " && chmod 0644 " + listed)
                         .c_str()),
              0);
  }
}

// A checked file, left out of the copy, replaced after its folder was read
// by something that is no file is reported as copying it would have been.
TEST_F(TreeCopyTest, LeftOutFilesReplacedByWhatIsNoFileAreReported) {
  const std::string listed = site + "/README";
  const struct {
    const char* label;
    std::function<int()> replace;
  } cases[] = {
      {"a FIFO", [&] { return mkfifo(listed.c_str(), 0644); }},
      {"a folder", [&] { return mkdir(listed.c_str(), 0755); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dst = temp / ("left-out-copy" + std::to_string(++n));
    MakeFolders(dst);
    const std::vector<std::string> checked{"README"};
    FilesToLeaveOut leave_out(checked);
    bool replaced = false;
    CopyFailures failures;
    {
      OpenFolder into;
      ASSERT_TRUE(into.Open(nullptr, dst));
      CopyFolderTree(
          site, into, dst,
          [&] {
            if (!replaced) replaced = unlink(listed.c_str()) == 0 && c.replace() == 0;
            return true;
          },
          &failures, &leave_out);
    }
    ASSERT_TRUE(replaced);
    EXPECT_EQ(failures.count, 1);
    EXPECT_EQ(failures.first_what, "Not a regular file");
    EXPECT_EQ(failures.first_path, listed);
    EXPECT_EQ(failures.first_errno, EINVAL);
    EXPECT_TRUE(leave_out.LeftOut().empty());
    EXPECT_FALSE(testing_support::Exists(dst + "/README"));
    ASSERT_EQ(remove(listed.c_str()), 0);
    WriteFile(listed, files.at("README"));
  }
}

// The folder the caller opened is the one copied, whatever takes its name
// meanwhile: what was judged of it holds for what is copied.
TEST_F(TreeCopyTest, TheOpenFolderGivenIsCopiedWhateverTakesItsName) {
  WriteFile(temp / "private/secret.txt", "secret");
  OpenFolder opened;
  ASSERT_TRUE(opened.Open(nullptr, site));
  ASSERT_EQ(rename(site.c_str(), (temp / "site-moved").c_str()), 0);
  MakeLink(temp / "private", site);
  OpenFolder into;
  ASSERT_TRUE(into.Open(nullptr, out));
  CopyFailures failures;
  CopyFolderTree(std::move(opened), site, into, out, ReturnTrue, &failures);

  EXPECT_FALSE(testing_support::Exists(out + "/secret.txt"));
  EXPECT_EQ(ReadFile(out + "/README"), files.at("README"));
}

// A stop while the copying threads are behind drops the work none of them
// started: the copy returns once the files being copied are done, without
// copying what the walk handed over last. Here the threads are held until
// the walk, waiting for them, has asked the pump often enough to stop.
TEST(TreeCopyStopTest, AStopDropsTheWorkNoThreadStarted) {
  if (quillmark::CopyWorkers::UsefulCount() == 0) GTEST_SKIP() << "one core: no copying threads";
  TempFolder temp;
  const std::string site = temp / "site", out = temp / "out";
  for (int i = 0; i < 300; ++i) WriteFile(site + "/f" + std::to_string(i), "x");
  MakeFolders(out);
  const std::thread::id walk = std::this_thread::get_id();
  std::atomic<bool> stopped{false};
  std::atomic<int> made{0};
  const FileMadeFunction held = [&](int, const std::string&, int, int, bool) {
    while (std::this_thread::get_id() != walk && !stopped) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++made;
    return 0;
  };
  int pumps = 0;
  OpenFolder into;
  ASSERT_TRUE(into.Open(nullptr, out));
  CopyFailures failures;
  CopyFolderTree(
      site, into, out,
      [&] {
        if (++pumps < 100 || made != 0) return true;
        stopped = true;
        return false;
      },
      &failures, nullptr, nullptr, &held);

  EXPECT_TRUE(failures.stopped);
  // Only the files of the batches being copied at the stop were made: 16
  // each, one batch per thread.
  EXPECT_GT(made.load(), 0);
  EXPECT_LE(made.load(), 16 * quillmark::CopyWorkers::UsefulCount());
  EXPECT_EQ(static_cast<int>(ListTree(out).size()), made.load());
}

// An exception on a worker (memory running out, say) reaches the caller as
// it would if the caller had copied the file itself.
TEST_F(TreeCopyTest, AnExceptionWhileCopyingAFileReachesTheCaller) {
  const FileMadeFunction failing = [&](int, const std::string& name, int, int, bool) -> int {
    if (name == "README") throw std::bad_alloc();
    return 0;
  };
  OpenFolder into;
  ASSERT_TRUE(into.Open(nullptr, out));
  CopyFailures failures;
  EXPECT_THROW(CopyFolderTree(site, into, out, ReturnTrue, &failures, nullptr, nullptr, &failing),
               std::bad_alloc);
}

// Files are copied beside the walk, so a failure met later in the walk can
// come first in time: the one reported is still the first in walk order.
// Here the walk reports a FIFO while the copy of a file listed before it is
// held up until then, and only then finds its source gone.
TEST(TreeCopyOrderTest, TheFirstFailureInWalkOrderIsReportedWhenALaterOneComesSooner) {
  TempFolder temp;
  const std::string site = temp / "site", out = temp / "out";
  MakeFolders(out);
  for (int i = 0; i < 20; ++i) WriteFile(site + "/file" + std::to_string(i), "bytes");
  // Directory-read order is the file system's: a FIFO is made until one
  // comes after some file.
  std::vector<std::string> order;
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 20);
    const std::string fifo = site + "/fifo" + std::to_string(tries);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    DIR* folder = opendir(site.c_str());
    ASSERT_NE(folder, nullptr);
    order.clear();
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] != '.') order.push_back(entry->d_name);
    }
    closedir(folder);
    if (order.front().rfind("fifo", 0) != 0) break;
    unlink(fifo.c_str());
  }
  const std::string first = order.front();
  const size_t fifo_at = static_cast<size_t>(
      std::find_if(order.begin(), order.end(),
                   [](const std::string& name) { return name.rfind("fifo", 0) == 0; }) -
      order.begin());

  std::atomic<size_t> pumps{0};
  const std::thread::id walk = std::this_thread::get_id();
  testing_support::FileSystemHooksGuard disarm;
  testing_support::BeforeOpening(first, [&] {
    // On a worker: until the walk has passed the FIFO (on one core the walk
    // copies the file itself, and waiting would only hold it up).
    for (int waited = 0; std::this_thread::get_id() != walk && pumps <= fifo_at + 1 &&
                         pumps < order.size() && waited < 5000;
         ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    unlink((site + "/" + first).c_str());
  });
  CopyFailures failures;
  CopyFolderTree(
      site, out, [&] { return ++pumps > 0; }, &failures);

  EXPECT_EQ(failures.count, 2);
  EXPECT_EQ(failures.first_what, "Cannot open file");
  EXPECT_EQ(failures.first_path, site + "/" + first);
  EXPECT_EQ(failures.first_errno, ENOENT);
  EXPECT_EQ(ListTree(out).size(), order.size() - 2);
}

// A link planted where the copy goes is never written through: the file it
// leads to keeps its bytes.
TEST_F(TreeCopyTest, NeverWritesThroughALinkInTheCopy) {
  const std::string dst = temp / "planted";
  MakeFolders(dst);
  WriteFile(temp / "victim", "precious");
  MakeLink(temp / "victim", dst + "/index.php");
  CopyFailures failures;
  CopyFolderTree(
      site, dst, [] { return true; }, &failures);
  EXPECT_EQ(failures.count, 1);
  EXPECT_EQ(failures.first_what, "Cannot create file");
  EXPECT_EQ(ReadFile(temp / "victim"), "precious");

  // Nor is the copy's own folder reached through a link.
  MakeLink(temp / "elsewhere", temp / "linked-dst");
  MakeFolders(temp / "elsewhere");
  CopyFailures through_link;
  CopyFolderTree(
      site, temp / "linked-dst", [] { return true; }, &through_link);
  EXPECT_EQ(through_link.first_what, "Cannot open folder");
  EXPECT_TRUE(ListTree(temp / "elsewhere").empty());
}

// Each failure is counted once, names the path and the system's reason, and
// the rest of the site is copied all the same.
TEST_F(TreeCopyTest, FailuresAreRecordedAndTheCopyGoesOn) {
  struct Case {
    const char* label;
    std::function<void(const std::string& dst)> arrange;
    Child how;
    const char* what;
    std::string path;  // below the site ("site/...") or the copy ("dst/...")
    int error;
    std::set<std::string> not_copied;
  } cases[] = {
      {"folder name taken by a file",
       [](const std::string& dst) { WriteFile(dst + "/img", "taken"); },
       Child::kAsIs,
       "Cannot create folder",
       "dst/img",
       EEXIST,
       {"img/", "img/logo.png"}},
      {"file name taken by a folder",
       [](const std::string& dst) { MakeFolders(dst + "/index.php"); },
       Child::kAsIs,
       "Cannot create file",
       "dst/index.php",
       EEXIST,
       {"index.php"}},
      {"unreadable file",
       [&](const std::string&) { chmod((site + "/block.bin").c_str(), 0); },
       Child::kAsNobody,
       "Cannot open file",
       "site/block.bin",
       EACCES,
       {"block.bin"}},
      {"unreadable folder",
       [&](const std::string&) { chmod((site + "/v1.2").c_str(), 0); },
       Child::kAsNobody,
       "Cannot read folder",
       "site/v1.2",
       EACCES,
       {"v1.2/", "v1.2/page.php"}},
      {"FIFO in the site",
       [&](const std::string&) { mkfifo((site + "/fifo").c_str(), 0644); },
       Child::kAsIs,
       "Not a regular file",
       "site/fifo",
       EINVAL,
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dst = temp / ("fail" + std::to_string(++n));
    MakeFolders(dst);
    chmod(dst.c_str(), 0777);
    c.arrange(dst);

    CopyFailures failures = CopyInChild(site, dst, c.how);

    const std::string base = c.path.rfind("site/", 0) == 0 ? site : dst;
    EXPECT_EQ(failures.count, 1);
    EXPECT_EQ(failures.first_what, c.what);
    EXPECT_EQ(failures.first_path, base + c.path.substr(c.path.find('/')));
    EXPECT_EQ(failures.first_errno, c.error);
    EXPECT_FALSE(failures.stopped);
    ExpectCopied(dst, c.not_copied);

    chmod((site + "/block.bin").c_str(), 0644);
    chmod((site + "/v1.2").c_str(), 0755);
    unlink((site + "/fifo").c_str());
  }
}

// At the file-size limit the last write comes back short, and only taking it
// up again shows the failure: the rest of the block is refused with EFBIG.
TEST_F(TreeCopyTest, WriteFailureIsRecordedAndTheFileKeepsWhatWasWritten) {
  CopyFailures failures = CopyInChild(site, out, Child::kFileSizeLimit);

  EXPECT_EQ(failures.count, 1);
  EXPECT_EQ(failures.first_what, "Cannot write file");
  EXPECT_EQ(failures.first_path, out + "/big.bin");
  EXPECT_EQ(failures.first_errno, EFBIG);
  ExpectCopied(out, {"big.bin"});
  const std::string partial = ReadFile(out + "/big.bin");
  EXPECT_EQ(partial.size(), kFileSizeLimit);
  EXPECT_TRUE(partial == files["big.bin"].substr(0, kFileSizeLimit));
}

TEST_F(TreeCopyTest, CopyOneFileCopiesOrSaysWhatFailed) {
  CopyFailures failures;
  EXPECT_TRUE(CopyOneFile(site + "/big.bin", out + "/big.bin", &failures));
  EXPECT_TRUE(ReadFile(out + "/big.bin") == files["big.bin"]);
  EXPECT_EQ(failures.count, 0);

  struct Case {
    std::string src, dst;
    const char* what;
    std::string path;
    int error;
  } cases[] = {
      {site + "/missing", out + "/a", "Cannot open file", site + "/missing", ENOENT},
      {site + "/v1.2", out + "/b", "Not a regular file", site + "/v1.2", EINVAL},
      {site + "/README", out + "/no/c", "Cannot create file", out + "/no/c", ENOENT},
  };
  for (const Case& c : cases) {
    CopyFailures failed;
    EXPECT_FALSE(CopyOneFile(c.src, c.dst, &failed)) << c.src;
    EXPECT_EQ(failed.count, 1) << c.src;
    EXPECT_EQ(failed.first_what, c.what) << c.src;
    EXPECT_EQ(failed.first_path, c.path) << c.src;
    EXPECT_EQ(failed.first_errno, c.error) << c.src;
  }
}

TEST_F(TreeCopyTest, CopyingAFileOntoItselfLeavesItAlone) {
  CopyFailures failures;
  EXPECT_FALSE(CopyOneFile(site + "/big.bin", site + "/big.bin", &failures));
  EXPECT_EQ(failures.count, 0);
  EXPECT_TRUE(ReadFile(site + "/big.bin") == files["big.bin"]);

  CopyFolderTree(site, site, ReturnTrue, &failures);
  EXPECT_EQ(failures.count, 0);
  EXPECT_TRUE(ReadFile(site + "/big.bin") == files["big.bin"]);
}

// Makes `folder` with a large file of mode 0640 and an empty one of mode
// 0604, both with a time long past.
std::map<std::string, std::string> MakeDatedFiles(const std::string& folder) {
  const std::map<std::string, std::string> files = {{"large.bin", RandomBytes((3 << 20) + 17, 4)},
                                                    {"empty.txt", ""}};
  const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};  // 2000
  for (const auto& [name, bytes] : files) {
    const std::string path = folder + "/" + name;
    WriteFile(path, bytes);
    chmod(path.c_str(), name == "empty.txt" ? 0604 : 0640);
    utimensat(AT_FDCWD, path.c_str(), long_ago, 0);
  }
  return files;
}

void ExpectSameBytesModeAndFreshTime(const std::map<std::string, std::string>& files,
                                     const std::string& copy) {
  for (const auto& [name, bytes] : files) {
    const std::string path = copy + "/" + name;
    EXPECT_TRUE(ReadFile(path) == bytes) << name << " differs";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, name == "empty.txt" ? 0604u : 0640u) << name;
    EXPECT_GT(st.st_mtim.tv_sec, 946684800) << name;
  }
}

// A file of 64 MiB with 8 KiB of data, in two pieces, that ends in a hole.
constexpr off_t kSparseSize = off_t{64} << 20;
constexpr off_t kSparseData[] = {0, off_t{32} << 20};

void MakeSparseFile(const std::string& path) {
  const std::string piece = RandomBytes(4096, 7);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (off_t at : kSparseData) {
    EXPECT_EQ(pwrite(fd, piece.data(), piece.size(), at), ssize_t{4096});
  }
  EXPECT_EQ(ftruncate(fd, kSparseSize), 0);
  close(fd);
}

// The copy has the source's bytes, the holes read as zeros, and takes no
// more blocks than the source.
void ExpectSparseCopy(const std::string& source, const std::string& copy) {
  struct stat from, to;
  ASSERT_EQ(stat(source.c_str(), &from), 0);
  ASSERT_EQ(stat(copy.c_str(), &to), 0);
  EXPECT_EQ(to.st_size, kSparseSize);
  EXPECT_LE(to.st_blocks, from.st_blocks) << "source blocks " << from.st_blocks;
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  for (off_t at : {kSparseData[0], kSparseData[1], off_t{16} << 20, kSparseSize - 4096}) {
    char expected[4096], got[4096];
    ASSERT_EQ(pread(in, expected, sizeof expected, at), ssize_t{4096});
    ASSERT_EQ(pread(out, got, sizeof got, at), ssize_t{4096}) << at;
    EXPECT_EQ(memcmp(expected, got, sizeof got), 0) << "at " << at;
  }
  close(in);
  close(out);
}

// The kernel copies the bytes: by a clone where the file system can, else
// with copy_file_range, else through the read loop. Every refusal of the
// kernel's ways falls back without a word, and any other failure of
// copy_file_range part way lets the read loop go on from there; each way
// gives the same copy, and each leaves a sparse file's holes as holes.
TEST_F(TreeCopyTest, EveryWayOfCopyingTheBytesGivesTheSameCopy) {
  using testing_support::KernelCopy;
  constexpr int kNone = 0;
  struct Case {
    const char* label;
    bool on_reflink_file_system;
    int clone_error;
    int range_error;
    size_t range_error_after;
    bool cloned, ranged;  // the way that must have done the work
  } cases[] = {
      {"clone", true, kNone, kNone, 0, true, false},
      {"copy_file_range", false, EOPNOTSUPP, kNone, 0, false, true},
      {"EXDEV: read loop", false, EXDEV, EXDEV, 0, false, false},
      {"EOPNOTSUPP: read loop", false, EOPNOTSUPP, EOPNOTSUPP, 0, false, false},
      {"EINVAL: read loop", false, EINVAL, EINVAL, 0, false, false},
      {"ENOSYS: read loop", false, ENOTTY, ENOSYS, 0, false, false},
      {"ETXTBSY: read loop", false, ETXTBSY, ETXTBSY, 0, false, false},
      {"copy_file_range fails part way (EIO)", false, EOPNOTSUPP, EIO, 1 << 20, false, true},
  };
  testing_support::ReflinkMount reflink(temp.path(), uint64_t{320} << 20);
  const mode_t saved_mask = umask(022);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string base = c.on_reflink_file_system ? reflink.path() : temp.path();
    if (base.empty()) {
      // Said, but not in the form that marks the whole test as skipped:
      // the other ways are still tried.
      std::cout << "The case \"" << c.label << "\" is left out: " << reflink.why_not() << "\n";
      continue;
    }
    const std::string src = base + "/ways" + std::to_string(++n);
    const std::string dst = base + "/ways-copy" + std::to_string(n);
    const auto dated = MakeDatedFiles(src);
    MakeSparseFile(src + "/sparse.bin");
    MakeFolders(dst);
    testing_support::FileSystemHooksGuard disarm;
    if (c.clone_error != kNone) testing_support::FailKernelCopy(KernelCopy::kClone, c.clone_error);
    if (c.range_error != kNone) {
      testing_support::FailKernelCopy(KernelCopy::kCopyRange, c.range_error, c.range_error_after);
    }

    CopyFailures failures;
    CopyFolderTree(src, dst, ReturnTrue, &failures);

    EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_errno;
    ExpectSameBytesModeAndFreshTime(dated, dst);
    ExpectSparseCopy(src + "/sparse.bin", dst + "/sparse.bin");
    EXPECT_EQ(testing_support::KernelCopiesDone(KernelCopy::kClone) > 0, c.cloned);
    EXPECT_EQ(testing_support::KernelCopiesDone(KernelCopy::kCopyRange) > 0, c.ranged);
    if (c.on_reflink_file_system) {
      // A clone shares the source's blocks: the copy takes no new space.
      struct stat st;
      ASSERT_EQ(stat((dst + "/large.bin").c_str(), &st), 0);
      struct statvfs before_removal, after_removal;
      ASSERT_EQ(statvfs(base.c_str(), &before_removal), 0);
      RemoveTree(dst);
      ASSERT_EQ(statvfs(base.c_str(), &after_removal), 0);
      EXPECT_LT((after_removal.f_bfree - before_removal.f_bfree) * before_removal.f_frsize,
                static_cast<unsigned long long>(st.st_size) / 100);
    }
  }
  umask(saved_mask);
}

// copy_file_range goes on until the end is reached, so a file that grows or
// shrinks while it is copied ends up as a plain read would have found it; a
// full disk part way is reported as a write failure, with what was written
// kept.
TEST_F(TreeCopyTest, KernelCopyFollowsTheFileAndReportsAFullDisk) {
  using testing_support::KernelCopy;
  constexpr size_t kSize = 1 << 20;
  constexpr size_t kPiece = 64 << 10;
  struct Case {
    const char* label;
    std::function<void(const std::string& file)> during_copy;
    int disk_full_after;  // bytes copied before ENOSPC, or -1
  } cases[] = {
      {"grows",
       [](const std::string& file) {
         const int fd = open(file.c_str(), O_WRONLY | O_APPEND);
         const std::string more = RandomBytes(100 << 10, 6);
         WriteAll(fd, more.data(), more.size());
         close(fd);
       },
       -1},
      {"shrinks", [](const std::string& file) { truncate(file.c_str(), 300 << 10); }, -1},
      {"disk full", [](const std::string&) {}, 3 * kPiece},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string src = temp / ("moving" + std::to_string(++n));
    const std::string dst = temp / ("moving-copy" + std::to_string(n));
    const std::string file = src + "/media.bin";
    WriteFile(file, RandomBytes(kSize, 5));
    MakeFolders(dst);
    testing_support::FileSystemHooksGuard disarm;
    testing_support::FailKernelCopy(KernelCopy::kClone, EOPNOTSUPP);
    testing_support::CopyRangeInPieces(kPiece, [&] { c.during_copy(file); });
    if (c.disk_full_after >= 0) {
      testing_support::FailKernelCopy(KernelCopy::kCopyRange, ENOSPC,
                                      static_cast<size_t>(c.disk_full_after));
    }

    CopyFailures failures;
    CopyFolderTree(src, dst, ReturnTrue, &failures);

    const std::string source_now = ReadFile(file);
    const std::string copy = ReadFile(dst + "/media.bin");
    if (c.disk_full_after < 0) {
      EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_errno;
      EXPECT_EQ(copy.size(), source_now.size());
      EXPECT_TRUE(copy == source_now);
    } else {
      EXPECT_EQ(failures.count, 1);
      EXPECT_EQ(failures.first_what, "Cannot write file");
      EXPECT_EQ(failures.first_path, dst + "/media.bin");
      EXPECT_EQ(failures.first_errno, ENOSPC);
      EXPECT_EQ(copy.size(), static_cast<size_t>(c.disk_full_after));
      EXPECT_TRUE(copy == source_now.substr(0, copy.size()));
    }
    EXPECT_GT(testing_support::KernelCopiesDone(KernelCopy::kCopyRange), 1);
  }
}

// What the user `uid`, with `gid` as the sole group, really may do (the test
// must run as root): `command` run as that user succeeds.
bool SucceedsAs(uid_t uid, gid_t gid, const std::string& command) {
  const std::string line = "setpriv --reuid=" + std::to_string(uid) +
                           " --regid=" + std::to_string(gid) + " --clear-groups -- " + command +
                           " >/dev/null 2>&1";
  return system(line.c_str()) == 0;
}

bool CanReadAs(uid_t uid, gid_t gid, const std::string& file) {
  return SucceedsAs(uid, gid, "cat '" + file + "'");
}

bool SetAcl(const std::string& entries, const std::string& path) {
  return system(("setfacl -m '" + entries + "' '" + path + "'").c_str()) == 0;
}

// A file the site keeps from everyone but the web server (as the README
// advises for private files), one whose mask holds less than its group's
// entry, and a folder only the web server may enter: each copy has its
// source's entries, the mask never taken for the group's bits; the web
// server may read the private files, their group may not.
TEST_F(TreeCopyTest, CopiesKeepTheirAccessListsAndGiveTheirGroupNoMore) {
  if (system("setfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "acl is not installed";
  if (getpwnam("www-data") == nullptr) GTEST_SKIP() << "there is no www-data user";
  const std::string src = temp / "acl-site";
  const std::string dst = temp / "acl-copy";
  WriteFile(src + "/private.ini", "password=1");
  WriteFile(src + "/masked.ini", "password=2");
  WriteFile(src + "/lib/db.php", "<?php password(3);");
  ASSERT_EQ(chmod((src + "/private.ini").c_str(), 0600), 0);
  ASSERT_EQ(chmod((src + "/masked.ini").c_str(), 0660), 0);
  ASSERT_EQ(chmod((src + "/lib/db.php").c_str(), 0600), 0);
  ASSERT_EQ(chmod((src + "/lib").c_str(), 0700), 0);
  ASSERT_TRUE(SetAcl("u:www-data:r", src + "/private.ini"));
  ASSERT_TRUE(SetAcl("u:www-data:rw,m::r", src + "/masked.ini"));
  ASSERT_TRUE(SetAcl("u:www-data:r", src + "/lib/db.php"));
  ASSERT_TRUE(SetAcl("u:www-data:rx", src + "/lib"));
  MakeFolders(dst);
  // Until its ACL is set, the new folder is its owner's alone.
  std::string made_as = "<not made>";
  testing_support::FileSystemHooksGuard disarm;
  testing_support::AfterMakingFolder("lib", [&] { made_as = Acl(dst + "/lib"); });

  const CopyFailures failures = CopyWithMask(src, dst, 022);

  EXPECT_EQ(made_as, "user::rwx\ngroup::---\nother::---\n\n");

  EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_path;
  for (const char* entry : {"private.ini", "masked.ini", "lib", "lib/db.php"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(Acl(dst + "/" + entry), Acl(src + "/" + entry));
  }
  if (geteuid() != 0) {
    std::cout << "Who may read the copies is left untried: that needs root, to run as the web "
                 "server and as a member of the files' group.\n";
    return;
  }
  struct stat copy;
  ASSERT_EQ(stat((dst + "/private.ini").c_str(), &copy), 0);
  const gid_t group = copy.st_gid;
  for (const char* file : {"private.ini", "lib/db.php"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(CanReadAs(kWebServerUid, kWebServerGroup, dst + "/" + file));
    EXPECT_FALSE(CanReadAs(kNobody - 1, group, dst + "/" + file));
  }
}

// On a file system that keeps no ACL, a copy cannot tell apart the people
// its source's entries name: its group and others get what every entry
// grants, the least, so that nobody gets more than in the site.
TEST_F(TreeCopyTest, WhereAnAccessListCannotBeKeptTheCopyGetsTheLeastOfItsEntries) {
  if (system("setfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "acl is not installed";
  if (getpwnam("www-data") == nullptr) GTEST_SKIP() << "there is no www-data user";
  struct Case {
    bool folder;
    mode_t source;
    const char* entries;
    mode_t expected;
  } cases[] = {
      {false, 0644, "u:nobody:-", 0600},   {false, 0640, "u:www-data:r", 0600},
      {false, 0644, "g:www-data:r", 0644}, {false, 0664, "u:www-data:rw", 0644},
      {true, 0750, "u:www-data:rx", 0700}, {true, 0755, "g:www-data:rx", 0755},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder ? "folder " : "file ") + c.entries);
    const std::string src = temp / ("least-site" + std::to_string(++n));
    const std::string dst = temp / ("least-copy" + std::to_string(n));
    const std::string entry = src + "/entry";
    WriteFile(c.folder ? entry + "/inside.txt" : entry, "content");
    ASSERT_EQ(chmod(entry.c_str(), c.source), 0);
    ASSERT_TRUE(SetAcl(c.entries, entry));
    MakeFolders(dst);
    testing_support::FileSystemHooksGuard disarm;
    testing_support::FailSettingAccessAcls(EOPNOTSUPP);

    const CopyFailures failures = CopyWithMask(src, dst, 022);

    EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_errno;
    struct stat copy;
    ASSERT_EQ(stat((dst + "/entry").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, c.expected) << "got 0" << std::oct << (copy.st_mode & 07777);
  }
}

// A copy keeps its source's group where the user may give it (a group the
// user is in): a root:www-data 0640 file stays readable for the web server
// and closed to the user's own group. Where the user may not, the copy's
// group gets no more than the source gives everyone. Folders alike.
TEST_F(TreeCopyTest, CopiesKeepTheirGroupWhereTheUserMayGiveIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: the site's files belong to other users and groups, and the "
                    "copy is made and tried as other users";
  }
  if (getpwnam("www-data") == nullptr || getgrgid(kUsersGroup) == nullptr) {
    GTEST_SKIP() << "there is no www-data user or users group";
  }
  const std::string src = temp / "group-site";
  const std::string dst = temp / "group-copy";
  struct Source {
    const char* path;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } sources[] = {
      {"shared", 0, kWebServerGroup, 0750},
      {"shared/config.php", 0, kWebServerGroup, 0640},
      {"kept.ini", 0, kWebServerGroup, 0640},
      {"theirs.ini", kNobody, kNobody, 0640},  // nobody's, in a group nobody is not in
      {"public.txt", 0, kWebServerGroup, 0644},
  };
  WriteFile(src + "/public.txt", "for everyone");
  WriteFile(src + "/shared/config.php", "<?php $password = 1;");
  WriteFile(src + "/kept.ini", "password=2");
  WriteFile(src + "/theirs.ini", "password=3");
  for (const Source& source : sources) {
    const std::string path = src + "/" + source.path;
    ASSERT_EQ(chown(path.c_str(), source.owner, source.group), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), source.mode), 0) << path;
  }
  MakeFolders(dst);
  ASSERT_EQ(chown(dst.c_str(), kNobody, kUsersGroup), 0);

  const mode_t saved_mask = umask(022);
  const CopyFailures failures = CopyInChild(src, dst, Child::kAsNobodyOfUsersAndWebServer);
  umask(saved_mask);

  EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_path;
  struct Expected {
    const char* path;
    gid_t group;
    mode_t mode;
    bool web_server_reads;
    bool user_group_reads;  // another member of the user's own group
  } expected[] = {
      {"shared", kWebServerGroup, 0750, true, false},
      {"shared/config.php", kWebServerGroup, 0640, true, false},
      {"kept.ini", kWebServerGroup, 0640, true, false},
      {"theirs.ini", kUsersGroup, 0600, false, false},
      {"public.txt", kWebServerGroup, 0644, true, true},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.path);
    const std::string path = dst + "/" + e.path;
    struct stat copy;
    ASSERT_EQ(stat(path.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_gid, e.group);
    EXPECT_EQ(copy.st_mode & 07777, e.mode) << "got 0" << std::oct << (copy.st_mode & 07777);
    const std::string read = S_ISDIR(copy.st_mode) ? "ls '" + path + "'" : "cat '" + path + "'";
    EXPECT_EQ(SucceedsAs(kWebServerUid, kWebServerGroup, read), e.web_server_reads);
    EXPECT_EQ(SucceedsAs(kNobody - 1, kUsersGroup, read), e.user_group_reads);
  }
}

// Nested folders reached through descriptors, deeper than any full path the
// system accepts.
class DeepChain {
 public:
  static constexpr int kDepth = 24;

  explicit DeepChain(const std::string& root) : root_(root) {}
  ~DeepChain() { Remove(); }

  void Make(const std::string& content) {
    std::vector<int> fds = OpenChain(true);
    int file = openat(fds.back(), "deep.php", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) {
      WriteAll(file, content.data(), content.size());
      close(file);
    }
    for (int fd : fds) close(fd);
  }

  // The bottom file's bytes, or "<missing>".
  std::string ReadBottom() const {
    std::vector<int> fds = OpenChain(false);
    std::string content = "<missing>";
    int file = fds.size() == kDepth + 1u ? openat(fds.back(), "deep.php", O_RDONLY) : -1;
    if (file >= 0) {
      content.clear();
      char buffer[256];
      for (ssize_t got; (got = read(file, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<size_t>(got));
      }
      close(file);
    }
    for (int fd : fds) close(fd);
    return content;
  }

  static std::string Name() { return std::string(200, 'd'); }

 private:
  std::vector<int> OpenChain(bool create) const {
    std::vector<int> fds = {open(root_.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int level = 0; level < kDepth && fds.back() >= 0; ++level) {
      if (create) mkdirat(fds.back(), Name().c_str(), 0755);
      int next = openat(fds.back(), Name().c_str(), O_RDONLY | O_DIRECTORY);
      if (next < 0) break;
      fds.push_back(next);
    }
    return fds;
  }

  // The temporary folder's own clean-up goes by full paths, which fail here.
  void Remove() {
    std::vector<int> fds = OpenChain(false);
    if (fds.empty() || fds.front() < 0) return;
    unlinkat(fds.back(), "deep.php", 0);
    for (size_t i = fds.size() - 1; i > 0; --i) {
      close(fds[i]);
      unlinkat(fds[i - 1], Name().c_str(), AT_REMOVEDIR);
    }
    close(fds.front());
  }

  std::string root_;
};

TEST_F(TreeCopyTest, PathsLongerThanTheSystemLimitAreCopied) {
  DeepChain source(site);
  DeepChain copy(out);
  source.Make("<?php deep(); ?>");
  ASSERT_GT(site.size() + DeepChain::kDepth * (DeepChain::Name().size() + 1), 4096u);

  CopyFailures failures;
  CopyFolderTree(site, out, ReturnTrue, &failures);
  EXPECT_EQ(failures.count, 0) << failures.first_what << " " << failures.first_errno;
  EXPECT_EQ(copy.ReadBottom(), "<?php deep(); ?>");
}

// A blocked write to a pipe that a signal interrupts comes back with what it
// has written so far, or with EINTR when nothing yet; both have to be taken up
// again. The reader takes small chunks from a small pipe, so nearly every
// signal lands on a blocked write.
TEST(WriteAllTest, FinishesWritesThatSignalsCutShort) {
  struct sigaction action = {};
  struct sigaction saved_action = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: an interrupted write returns early
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved_action), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);

  const std::string data = RandomBytes(1 << 20, 3);
  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = WriteAll(fds[1], data.data(), data.size());
    close(fds[1]);
    done = true;
  });
  std::string received;
  char chunk[512];
  for (;;) {
    if (!done) pthread_kill(writer.native_handle(), SIGUSR1);
    ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(chunk, static_cast<size_t>(got));
  }
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &saved_action, nullptr);

  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

}  // namespace
}  // namespace quillmark
