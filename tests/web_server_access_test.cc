#include "core/web_server_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/compile_command.h"
#include "core/file_error.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace quillmark {
namespace {

using testing_support::Acl;
using testing_support::Exists;
using testing_support::FakeMainWindow;
using testing_support::MakeFolders;
using testing_support::TempFolder;
using testing_support::WriteFile;

// Processes as /proc shows them: name, command line, effective user.
TEST(WebServerAccessTest, FindsTheUsersOfRunningWebServers) {
  struct Process {
    const char* comm;
    std::string cmdline;
    unsigned uid;
  };
  const std::string apache_groups = "\nGroups:\t33 1001 \n";
  const struct {
    const char* label;
    std::vector<Process> processes;
    std::vector<uid_t> uids;
    const char* problem;  // the message, or nullptr when the compile goes on
  } cases[] = {
      {"nothing serves",
       {{"bash", std::string("bash\0", 5), 1000}, {"php", std::string("php\0x.php\0", 10), 33}},
       {},
       kWebServerNotFoundMessage},
      {"Debian's Apache: parent as root, workers as www-data",
       {{"apache2", "", 0}, {"apache2", "", 33}, {"apache2", "", 33}},
       {33},
       nullptr},
      {"XAMPP's httpd and a php-fpm pool",
       {{"httpd", "", 0}, {"httpd", "", 2}, {"php-fpm8.2", "", 33}},
       {2, 33},
       nullptr},
      {"this user's own PHP server, versioned name",
       {{"php8.2", std::string("php8.2\0-S\0:80\0", 15), geteuid()}},
       geteuid() == 0 ? std::vector<uid_t>{} : std::vector<uid_t>{geteuid()},
       nullptr},
      {"another person's server, or a program named like one",
       {{"php", std::string("php\0-S\0:8080\0", 14), 54321}, {"httpd", "", 54322}},
       {},
       kPhpRunsAsAnotherPersonMessage},
      {"only root serves", {{"lighttpd", "", 0}, {"php-cgi", "", 0}}, {}, nullptr},
      {"php-fpm as nobody", {{"php-fpm8.2", "", 0}, {"php-fpm8.2", "", 65534}}, {65534}, nullptr},
      {"PHP's server as a systemd dynamic user",
       {{"php", std::string("php\0-S\0:80\0", 11), 61184}},
       {61184},
       nullptr},
      {"nginx with php-fpm stopped",
       {{"nginx", "", 0}, {"nginx", "", 33}},
       {},
       kPhpNotRunningMessage},
      {"nginx with php-fpm",
       {{"nginx", "", 0}, {"nginx", "", 33}, {"php-fpm8.2", "", 33}},
       {33},
       nullptr},
      {"a php-fpm pool as another person, its master as root",
       {{"nginx", "", 0}, {"nginx", "", 33}, {"php-fpm8.2", "", 0}, {"php-fpm8.2", "", 1003}},
       {},
       kPhpRunsAsAnotherPersonMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder proc;
    WriteFile(proc / "self/comm", "apache2\n");  // not a process number
    int pid = 100;
    for (const Process& process : c.processes) {
      const std::string folder = proc / std::to_string(pid++);
      WriteFile(folder + "/comm", std::string(process.comm) + "\n");
      WriteFile(folder + "/cmdline", process.cmdline);
      const std::string uid = std::to_string(process.uid);
      WriteFile(folder + "/status", "Name:\t" + std::string(process.comm) + "\nUid:\t" + uid +
                                        "\t" + uid + "\t" + uid + "\t" + uid + "\nGid:\t" + uid +
                                        "\t" + uid + "\t" + uid + "\t" + uid + apache_groups);
    }
    // A process that ended between the listing and the reading.
    MakeFolders(proc / "99");
    const WebServerUsers users =
        FindWebServerUsers(proc.path(), proc / "no-login.defs", proc / "no-php");
    EXPECT_EQ(users.uids, c.uids);
    const char* problem = WebServerProblem(users);
    EXPECT_EQ(problem ? std::string(problem) : "", c.problem ? std::string(c.problem) : "");
    // Each user with its effective group first, then the others it has.
    for (size_t i = 0; i < users.uids.size(); ++i) {
      EXPECT_EQ(users.groups.at(i),
                (users.uids[i] == 33 ? std::vector<gid_t>{33, 1001}
                                     : std::vector<gid_t>{users.uids[i], 33, 1001}));
    }
  }
}

// Ordinary accounts are those login.defs says; every other account (nobody,
// systemd's dynamic users) is a system account.
TEST(WebServerAccessTest, ReadsTheOrdinaryUserRangeFromLoginDefs) {
  const struct {
    const char* text;
    uid_t first, last;
  } cases[] = {
      {nullptr, 1000, 60000},  // no such file
      {"# UID_MIN 10\nMAIL_DIR /var/mail\n", 1000, 60000},
      {"UID_MIN\t\t\t 2000\nUID_MAX\t\t\t30000\nSYS_UID_MAX 999\n", 2000, 30000},
      {"  UID_MAX   65000  \nUID_MIN lots\n", 1000, 65000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(missing)");
    TempFolder temp;
    if (c.text) WriteFile(temp / "login.defs", c.text);
    const OrdinaryUids range = ReadOrdinaryUids(temp / "login.defs");
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);
  }
  // With a narrower range, an account above it counts as a system account.
  TempFolder proc;
  WriteFile(proc / "login.defs", "UID_MIN 1000\nUID_MAX 1500\n");
  WriteFile(proc / "7/comm", "php-fpm8.2\n");
  WriteFile(proc / "7/status",
            "Name:\tphp-fpm8.2\nUid:\t2000\t2000\t2000\t2000\nGid:\t2000\t2000\t2000\t2000\n");
  EXPECT_EQ(FindWebServerUsers(proc.path(), proc / "login.defs").uids, std::vector<uid_t>{2000});
}

// php-fpm with its idle workers stopped runs only its master, as root: the
// users its pools will run as are read from their configuration.
TEST(WebServerAccessTest, AMasterAloneIsTakenForItsPoolsUsers) {
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "this system has no account named nobody";
  const uid_t nobody_uid = nobody->pw_uid;
  // Another person's account: never the one the test runs as, which counts
  // as the user's own.
  const std::string other_pool =
      std::string("[www]\nuser = ") + (geteuid() == nobody_uid ? "daemon" : "nobody") + "\n";
  const struct {
    const char* label;
    std::vector<std::pair<const char*, unsigned>> processes;  // comm, uid
    const char* pools;  // www.conf's text, or nullptr for no pool
    const char* login_defs;
    std::vector<uid_t> uids;
    const char* problem;
  } cases[] = {
      {"only the master runs",
       {{"php-fpm8.2", 0}},
       "; the pool\n[www]\nuser = nobody\ngroup = nogroup\nlisten = /run/php.sock\n",
       "",
       {nobody_uid},
       nullptr},
      {"its pool runs as another person",
       {{"nginx", 0}, {"php-fpm8.2", 0}},
       other_pool.c_str(),
       "UID_MIN 1\nUID_MAX 65534\n",
       {},
       kPhpRunsAsAnotherPersonMessage},
      {"no pool to read", {{"php-fpm8.2", 0}}, nullptr, "", {}, nullptr},
      {"its workers run: they tell",
       {{"php-fpm8.2", 0}, {"php-fpm8.2", 33}},
       "[www]\nuser = nobody\n",
       "",
       {33},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder proc;
    int pid = 100;
    for (const auto& [comm, uid] : c.processes) {
      const std::string folder = proc / std::to_string(pid++);
      const std::string id = std::to_string(uid);
      WriteFile(folder + "/comm", std::string(comm) + "\n");
      const std::string ids = id + "\t" + id + "\t" + id + "\t" + id + "\n";
      WriteFile(folder + "/status",
                "Name:\t" + std::string(comm) + "\nUid:\t" + ids + "Gid:\t" + ids);
    }
    WriteFile(proc / "login.defs", c.login_defs);
    if (c.pools) WriteFile(proc / "php/8.2/fpm/pool.d/www.conf", c.pools);
    const WebServerUsers users = FindWebServerUsers(proc.path(), proc / "login.defs", proc / "php");
    EXPECT_EQ(users.uids, c.uids);
    const char* problem = WebServerProblem(users);
    EXPECT_EQ(problem ? std::string(problem) : "", c.problem ? std::string(c.problem) : "");
  }
}

// Stands in for a web server whose workers run as another user: Debian's
// www-data where the test runs as root (so that it can act as that user),
// an unused uid otherwise.
uid_t WebServerUid() {
  const passwd* account = geteuid() == 0 ? getpwnam("www-data") : nullptr;
  return account ? account->pw_uid : 4242;
}
WebServerUsers OtherUserRunsTheWebServer() {
  const passwd* account = geteuid() == 0 ? getpwnam("www-data") : nullptr;
  const gid_t group = account ? account->pw_gid : 4242;
  return {true, {0, WebServerUid()}, {{}, {group}}};
}
WebServerUsers NoWebServer() { return {}; }

class WebServerFinderScope {
 public:
  explicit WebServerFinderScope(WebServerUserFinder finder)
      : before_(SetWebServerUserFinder(finder)) {}
  ~WebServerFinderScope() { SetWebServerUserFinder(before_); }
  WebServerFinderScope(const WebServerFinderScope&) = delete;
  WebServerFinderScope& operator=(const WebServerFinderScope&) = delete;

 private:
  WebServerUserFinder before_;
};

// True when the shell text `script` succeeds as the web server's user
// (www-data, with its groups), its arguments $1... being `args`. The test
// must run as root.
bool AsWebServer(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> words = {
      "setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups", "sh", "-c", script, "sh"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  pid_t pid;
  int status = -1;
  const int spawned = posix_spawnp(&pid, "setpriv", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return false;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CanCreate(const std::string& folder) {
  return AsWebServer(": > \"$1/made-by-web-server\"", {folder});
}

// The web server gets what compiling needs and no more than the site gives
// it: write and search (and the sticky bit) where compiled files go, what
// the site gives on the way there, nothing in folders without compiled
// files, nothing where the site keeps it out. The files of the copy give it
// no more than their mode gives others, and the user's sites get nothing.
TEST(WebServerAccessTest, TheWebServerMayWriteOnlyWhereCompiledFilesGo) {
  if (system("getfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "acl is not installed";
  WebServerFinderScope scope(&OtherUserRunsTheWebServer);
  TempFolder temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/site";
  WriteFile(site + "/index.php", "<?php");
  WriteFile(site + "/lib/db.php", "<?php");
  WriteFile(site + "/lib/keep.php", "<?php // kept as source");
  // Kept from the web server in the site: so it stays in the copy.
  WriteFile(site + "/lib/secret.ini", "password=1");
  ASSERT_EQ(chmod((site + "/lib/secret.ini").c_str(), 0640), 0);
  WriteFile(site + "/private/secret.txt", "only mine");
  WriteFile(site + "/private/x.php", "<?php");
  ASSERT_EQ(chmod((site + "/private").c_str(), 0700), 0);
  WriteFile(site + "/public/readme.txt", "read me");
  WriteFile(site + "/a/b/c.php", "<?php");
  // A link to a folder the web server cannot reach: the folder itself is
  // open, the one it lies in is not.
  WriteFile(temp / "home/shared/y.php", "<?php");
  ASSERT_EQ(chmod((temp / "home").c_str(), 0700), 0);
  testing_support::MakeLink(temp / "home/shared", site + "/assets");
  FakeMainWindow window;
  window.web_server_root = htdocs;
  window.site_root = site;
  // A listed file whose folder is gone by the time of the copy has nowhere
  // to be compiled into.
  window.files.entries = {{"index.php", true},     {"lib/db.php", true}, {"lib/keep.php", false},
                          {"private/x.php", true}, {"a/b/c.php", true},  {"assets/y.php", true},
                          {"gone/x.php", true}};
  const mode_t saved_umask = umask(022);
  std::vector<std::string> opened;
  RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });
  MakeFolders(site + "/new");  // a folder of the user's made afterwards
  umask(saved_umask);
  ASSERT_EQ(opened.size(), 1u) << testing::PrintToString(window.messages);

  const std::string output = site + "Compiled";
  const std::string ws = "user:" + std::to_string(WebServerUid()) + ":";
  const struct {
    std::string folder;
    const char* entry;  // the web server's entry, or nullptr for none
    bool sticky;
  } folders[] = {
      {"", "rwx", true},        {"lib", "rwx", true},       {"a", "r-x", false},
      {"a/b", "rwx", true},     {"public", nullptr, false}, {"private", nullptr, false},
      {"assets", "---", false},
  };
  for (const auto& f : folders) {
    const std::string path = f.folder.empty() ? output : output + "/" + f.folder;
    SCOPED_TRACE(path);
    const std::string acl = Acl(path);
    if (f.entry) {
      EXPECT_NE(acl.find(ws + f.entry + "\n"), std::string::npos) << acl;
    } else {
      EXPECT_EQ(acl.find(ws), std::string::npos) << acl;
    }
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & S_ISVTX) != 0, f.sticky);
    // Only where the web server's files are made does a default list make
    // them readable for the user; it never names the web server.
    EXPECT_EQ(acl.find("default:user::") != std::string::npos, f.sticky) << acl;
    EXPECT_EQ(acl.find("default:" + ws), std::string::npos) << acl;
  }
  // The entries leave the others' access as the mode gave it.
  EXPECT_NE(Acl(output + "/lib").find("group::r-x\n"), std::string::npos) << Acl(output + "/lib");
  EXPECT_NE(Acl(output + "/lib").find("other::r-x\n"), std::string::npos) << Acl(output + "/lib");
  for (const std::string& file :
       {output + "/CompileScript.php", output + "/lib/secret.ini", output + "/lib/keep.php"}) {
    EXPECT_EQ(Acl(file).find(ws), std::string::npos) << file << "\n" << Acl(file);
  }
  EXPECT_NE(Acl(output + "/lib/secret.ini").find("other::---"), std::string::npos);
  for (const std::string& path : {htdocs, site, site + "/lib", site + "/new"}) {
    EXPECT_EQ(Acl(path).find(ws), std::string::npos) << path << "\n" << Acl(path);
  }

  if (geteuid() != 0 || !getpwnam("www-data")) {
    GTEST_SKIP() << "acting as the web server's user (www-data) needs root";
  }
  for (const std::string& folder : {output, output + "/lib", output + "/a/b"}) {
    EXPECT_TRUE(CanCreate(folder)) << folder;
  }
  for (const std::string& folder : {output + "/a", output + "/public", output + "/private",
                                    output + "/assets", site, site + "/new"}) {
    EXPECT_FALSE(CanCreate(folder)) << folder;
  }
  EXPECT_FALSE(AsWebServer("cat \"$1\"", {output + "/private/secret.txt"}));
  EXPECT_FALSE(AsWebServer("cat \"$1\"", {output + "/lib/secret.ini"}));
  EXPECT_FALSE(AsWebServer("ls \"$1\"", {output + "/assets"}));
  EXPECT_TRUE(AsWebServer("cat \"$1\"", {output + "/lib/keep.php"}));
  // Where it adds its files, it cannot replace, rename or delete what the
  // copy made there.
  const std::string keep = output + "/lib/keep.php";
  EXPECT_FALSE(AsWebServer("rm -f \"$1\" && [ ! -e \"$1\" ]", {keep}));
  EXPECT_FALSE(AsWebServer("mv \"$1\" \"$1.moved\"", {keep}));
  EXPECT_FALSE(AsWebServer("echo x > \"$1.new\" && mv -f \"$1.new\" \"$1\"", {keep}));
  EXPECT_FALSE(AsWebServer("mv \"$1\" \"$1.moved\"", {output + "/CompileScript.php"}));
  EXPECT_EQ(testing_support::ReadFile(keep), "<?php // kept as source");
  EXPECT_TRUE(Exists(output + "/CompileScript.php"));
}

// What the folder the output folder is made in hands down is not the site's:
// a default list there naming the web server opens nothing of the copy to
// it, not even while it is made, and one that closes files to others does
// not close the compile script. A file linked from a place the web server
// cannot reach stays closed to it in the copy; one it can reach does not.
TEST(WebServerAccessTest, WhatTheParentHandsDownAndLinkedFilesGiveNothingMore) {
  if (system("setfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "acl is not installed";
  const bool as_web_server = geteuid() == 0 && getpwnam("www-data");
  const std::string ws = "user:" + std::to_string(WebServerUid()) + ":";
  for (const std::string& inherited :
       {std::string(), "u:" + std::to_string(WebServerUid()) + ":rwx",
        std::string("g::---,o::---")}) {
    SCOPED_TRACE("default list of the parent: " + inherited);
    WebServerFinderScope scope(&OtherUserRunsTheWebServer);
    TempFolder temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string htdocs = temp / "htdocs";
    const std::string site = htdocs + "/site";
    WriteFile(site + "/index.php", "<?php");
    WriteFile(site + "/lib/secret.ini", "password=1");
    ASSERT_EQ(chmod((site + "/lib/secret.ini").c_str(), 0640), 0);
    WriteFile(site + "/public/readme.txt", "read me");
    WriteFile(temp / "home/secret.ini", "home-secret");
    ASSERT_EQ(chmod((temp / "home").c_str(), 0700), 0);
    WriteFile(htdocs + "/shared/open.ini", "open");
    testing_support::MakeLink(temp / "home/secret.ini", site + "/lib/linked.ini");
    testing_support::MakeLink(htdocs + "/shared/open.ini", site + "/lib/open.ini");
    if (!inherited.empty()) {
      ASSERT_EQ(system(("setfacl -d -m " + inherited + " '" + htdocs + "'").c_str()), 0);
    }
    FakeMainWindow window;
    window.web_server_root = htdocs;
    window.site_root = site;
    window.files.entries = {{"index.php", true}};
    const std::string output = site + "Compiled";
    bool written_into = false;
    window.on_pump = [&] {
      written_into |= as_web_server && Exists(output) && CanCreate(output);
      return true;
    };
    const mode_t saved_umask = umask(022);
    std::vector<std::string> opened;
    RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });
    umask(saved_umask);
    ASSERT_EQ(opened.size(), 1u) << testing::PrintToString(window.messages);
    EXPECT_FALSE(written_into);
    for (const std::string& path :
         {output + "/public", output + "/public/readme.txt", output + "/lib/secret.ini"}) {
      EXPECT_EQ(Acl(path).find(ws), std::string::npos) << path << "\n" << Acl(path);
    }
    EXPECT_NE(Acl(output + "/lib/linked.ini").find(ws + "---"), std::string::npos)
        << Acl(output + "/lib/linked.ini");
    EXPECT_EQ(Acl(output + "/lib/open.ini").find(ws), std::string::npos);
    EXPECT_NE(Acl(output + "/CompileScript.php").find("other::r--"), std::string::npos)
        << Acl(output + "/CompileScript.php");
    if (!as_web_server) continue;
    EXPECT_FALSE(AsWebServer("cat \"$1\"", {site + "/lib/linked.ini"}));
    EXPECT_FALSE(AsWebServer("cat \"$1\"", {output + "/lib/secret.ini"}));
    EXPECT_FALSE(AsWebServer("cat \"$1\"", {output + "/lib/linked.ini"}));
    // As readable as in the site, no more.
    EXPECT_TRUE(AsWebServer("cat \"$1\"", {output + "/public/readme.txt"}));
    EXPECT_TRUE(AsWebServer("cat \"$1\"", {output + "/lib/open.ini"}));
    EXPECT_FALSE(CanCreate(output + "/public"));
    EXPECT_FALSE(CanCreate(output + "/lib"));
    EXPECT_TRUE(CanCreate(output));
    EXPECT_TRUE(AsWebServer("cat \"$1\"", {output + "/CompileScript.php"}));
  }
  if (!as_web_server) GTEST_SKIP() << "acting as the web server's user (www-data) needs root";
}

// What the web server may reach is judged from what the copy read: a link
// to a private folder that gives way to a real folder of the same name
// while the copy runs leaves the copy of the private folder closed.
TEST(WebServerAccessTest, ReachIsJudgedFromWhatTheCopyRead) {
  if (system("getfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "acl is not installed";
  WebServerFinderScope scope(&OtherUserRunsTheWebServer);
  const bool as_web_server = geteuid() == 0 && getpwnam("www-data");
  TempFolder temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/site";
  WriteFile(site + "/index.php", "<?php");
  MakeFolders(site + "/uploads");
  ASSERT_EQ(chmod((site + "/uploads").c_str(), 0777), 0);
  WriteFile(temp / "home/docs/secret.txt", "private doc");
  ASSERT_EQ(chmod((temp / "home").c_str(), 0700), 0);
  // Planted by the web server's PHP in a folder the site lets it write.
  const std::string planted = site + "/uploads/x";
  if (as_web_server) {
    ASSERT_TRUE(AsWebServer("ln -s \"$1\" \"$2\"", {temp / "home/docs", planted}));
  } else {
    testing_support::MakeLink(temp / "home/docs", planted);
  }
  FakeMainWindow window;
  window.web_server_root = htdocs;
  window.site_root = site;
  window.files.entries = {{"index.php", true}};
  const std::string output = site + "Compiled";
  bool swapped = false;
  window.on_pump = [&] {
    if (!swapped && Exists(output + "/uploads/x")) {
      swapped = as_web_server ? AsWebServer("rm \"$1\" && mkdir \"$1\"", {planted})
                              : unlink(planted.c_str()) == 0 && mkdir(planted.c_str(), 0777) == 0;
    }
    return true;
  };
  std::vector<std::string> opened;
  RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });
  ASSERT_TRUE(swapped);
  ASSERT_EQ(opened.size(), 1u) << testing::PrintToString(window.messages);
  const std::string ws = "user:" + std::to_string(WebServerUid()) + ":";
  EXPECT_NE(Acl(output + "/uploads/x").find(ws + "---"), std::string::npos)
      << Acl(output + "/uploads/x");
  if (!as_web_server) GTEST_SKIP() << "acting as the web server's user (www-data) needs root";
  EXPECT_FALSE(AsWebServer("cat \"$1\"", {output + "/uploads/x/secret.txt"}));
}

// Access is given through the folders the copy made: one put in the place of
// a made folder before access is given gets none, nor does anything below
// it, and the command fails. Whether it receives compiled files or only lies
// on the way to them.
TEST(WebServerAccessTest, AFolderSwappedIntoTheCopyGetsNoAccess) {
  if (system("getfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "acl is not installed";
  const std::string ws = "user:" + std::to_string(WebServerUid()) + ":";
  const struct {
    const char* swapped;
    const char* below;  // a folder made below it, or ""
  } cases[] = {{"lib", ""}, {"a", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swapped);
    WebServerFinderScope scope(&OtherUserRunsTheWebServer);
    TempFolder temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string site = temp / "htdocs/site";
    WriteFile(site + "/lib/db.php", "<?php");
    WriteFile(site + "/lib/more.php", "<?php");
    WriteFile(site + "/a/b/c.php", "<?php");
    FakeMainWindow window;
    window.web_server_root = temp / "htdocs";
    window.site_root = site;
    window.files.entries = {{"lib/db.php", true}, {"a/b/c.php", true}};
    const std::string swapped = site + "Compiled/" + c.swapped;
    bool done = false;
    window.on_pump = [&] {
      if (!done && Exists(swapped)) {
        done = rename(swapped.c_str(), (swapped + ".made").c_str()) == 0 &&
               mkdir(swapped.c_str(), 0755) == 0;
      }
      return true;
    };
    std::vector<std::string> opened;
    try {
      RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });
      ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
      EXPECT_NE(std::string(error.what()).find(swapped + "\""), std::string::npos) << error.what();
    }
    ASSERT_TRUE(done);
    EXPECT_TRUE(opened.empty());
    for (const std::string& path : {swapped, swapped + ".made/" + c.below, site + "Compiled"}) {
      EXPECT_EQ(Acl(path).find(ws), std::string::npos) << path << "\n" << Acl(path);
    }
  }
}

// A folder of the copy whose source was opened by its name in its parent is
// judged from its parent's reach and its own access; one reached through a
// link, below such a parent too, by the place it really lies in.
TEST(WebServerAccessTest, AFolderMetByNameIsJudgedFromItsParentsReach) {
  const bool acls = system("setfacl --version >/dev/null 2>&1") == 0;
  const bool as_web_server = geteuid() == 0 && getpwnam("www-data");
  TempFolder temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  const std::string site = temp / "site";
  for (const char* folder : {"open/deep", "shut/inner", "kept", "out"})
    MakeFolders(site + "/" + folder);
  ASSERT_EQ(chmod((site + "/shut").c_str(), 0700), 0);
  MakeFolders(temp / "home/private");
  ASSERT_EQ(chmod((temp / "home").c_str(), 0700), 0);
  testing_support::MakeLink(temp / "home/private", site + "/open/link");
  if (acls) {
    ASSERT_EQ(system(("setfacl -m u:" + std::to_string(WebServerUid()) + ":--- '" + site + "/kept'")
                         .c_str()),
              0);
  }
  const WebServerUsers users = OtherUserRunsTheWebServer();
  WebServerWriters writers;
  writers.uids = {users.uids[1]};
  writers.groups = {users.groups[1]};
  MadeFolders made(writers);
  const struct {
    const char* folder;
    bool through_link;
    mode_t reach;  // what the web server may do there; 0: it cannot get there
  } cases[] = {
      {"", true, 5},
      {"open", false, 5},
      {"open/deep", false, 5},
      {"open/link", true, 0},  // lies in a folder it cannot search
      {"shut", false, 0},      // it can get there, and do nothing
      {"shut/inner", false, 0},
      {"kept", false, mode_t{acls ? 0u : 5u}},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string source = *c.folder ? site + "/" + c.folder : site;
    const std::string copy = temp / "copy/" + c.folder;
    MakeFolders(copy);
    const int source_fd = open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int copy_fd = open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(source_fd, 0);
    ASSERT_GE(copy_fd, 0);
    EXPECT_EQ(made.Add(source_fd, copy_fd, c.folder, c.through_link), 0);
    close(source_fd);
    close(copy_fd);
    const MadeFolders::Folder* folder = made.Find(c.folder);
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(folder->reach.size(), 1u);
    EXPECT_EQ(folder->reach[0], c.reach);
    // As the web server itself finds it.
    if (as_web_server) {
      EXPECT_EQ(AsWebServer("ls \"$1\" >/dev/null", {source}), (c.reach & 5) == 5);
    }
  }
  if (!as_web_server) GTEST_SKIP() << "acting as the web server's user (www-data) needs root";
}

// The copy's workers close linked files while its walk records folders: both
// judge places by their real paths, with what they learn kept for the next.
TEST(WebServerAccessTest, LinkedFilesAndFoldersAreJudgedFromSeveralThreadsAtOnce) {
  TempFolder temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  constexpr int kPlaces = 40;
  MakeFolders(temp / "site");
  for (int i = 0; i < kPlaces; ++i) {
    const std::string place = temp / ("places/p" + std::to_string(i));
    WriteFile(place + "/x.ini", "x");
    testing_support::MakeLink(place + "/x.ini", temp / ("site/link" + std::to_string(i)));
    MakeFolders(temp / ("copy/f" + std::to_string(i)));
  }
  const WebServerUsers users = OtherUserRunsTheWebServer();
  WebServerWriters writers;
  writers.uids = {users.uids[1]};
  writers.groups = {users.groups[1]};
  MadeFolders made(writers);
  const int site_fd = open((temp / "site").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(site_fd, 0);
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPlaces; ++i) {
        const std::string name = "link" + std::to_string(i);
        const int source_fd = openat(site_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string copy = temp / ("copy/x" + std::to_string(t) + "-" + std::to_string(i));
        const int copy_fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (source_fd < 0 || copy_fd < 0 ||
            made.CloseFileOutOfReach(site_fd, name, source_fd, copy_fd, true) != 0) {
          ++failures;
        }
        close(source_fd);
        close(copy_fd);
      }
    });
  }
  for (int i = 0; i < kPlaces; ++i) {
    const std::string folder = "f" + std::to_string(i);
    const int source_fd =
        open((temp / ("places/p" + std::to_string(i))).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int copy_fd =
        open((temp / ("copy/" + folder)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(made.Add(source_fd, copy_fd, folder, true), 0);
    close(source_fd);
    close(copy_fd);
  }
  for (std::thread& worker : workers) worker.join();
  close(site_fd);
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < kPlaces; ++i) {
    const MadeFolders::Folder* folder = made.Find("f" + std::to_string(i));
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->reach, std::vector<mode_t>{5});
  }
}

// With no web server running nobody could write the compiled files: the
// command says so and leaves nothing behind, so that it can simply be run
// again once the web server runs.
TEST(WebServerAccessTest, WithoutAWebServerTheCommandSaysSoAndLeavesNothing) {
  WebServerFinderScope scope(&NoWebServer);
  TempFolder temp;
  const std::string site = temp / "htdocs/site";
  WriteFile(site + "/index.php", "<?php");
  FakeMainWindow window;
  window.web_server_root = temp / "htdocs";
  window.site_root = site;
  window.files.entries = {{"index.php", true}};
  std::vector<std::string> opened;
  RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });
  EXPECT_EQ(window.messages, std::vector<std::string>{kWebServerNotFoundMessage});
  EXPECT_FALSE(Exists(site + "Compiled"));
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace quillmark
