#include "core/web_server_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/compile_command.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/temp_folder.h"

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
  const struct {
    const char* label;
    std::vector<Process> processes;
    bool found;
    std::vector<uid_t> uids;
  } cases[] = {
      {"nothing serves",
       {{"bash", std::string("bash\0", 5), 1000}, {"php", std::string("php\0x.php\0", 10), 33}},
       false,
       {}},
      {"Debian's Apache: parent as root, workers as www-data",
       {{"apache2", "", 0}, {"apache2", "", 33}, {"apache2", "", 33}},
       true,
       {33}},
      {"XAMPP's httpd and a php-fpm pool",
       {{"httpd", "", 0}, {"httpd", "", 2}, {"php-fpm8.2", "", 33}},
       true,
       {2, 33}},
      {"this user's own PHP server, versioned name",
       {{"php8.2", std::string("php8.2\0-S\0:80\0", 15), geteuid()}},
       true,
       geteuid() == 0 ? std::vector<uid_t>{} : std::vector<uid_t>{geteuid()}},
      {"another person's server, or a program named like one",
       {{"php", std::string("php\0-S\0:8080\0", 14), 54321}, {"httpd", "", 54322}},
       false,
       {}},
      {"only root serves", {{"lighttpd", "", 0}, {"php-cgi", "", 0}}, true, {}},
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
                                        "\t" + uid + "\t" + uid + "\t" + uid + "\nGid:\t0\n");
    }
    // A process that ended between the listing and the reading.
    MakeFolders(proc / "99");
    const WebServerUsers users = FindWebServerUsers(proc.path());
    EXPECT_EQ(users.found, c.found);
    EXPECT_EQ(users.uids, c.uids);
  }
}

// Stands in for a web server whose workers run as another user.
constexpr uid_t kWebServerUid = 4242;
WebServerUsers OtherUserRunsTheWebServer() { return {true, {0, kWebServerUid}}; }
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

// True when `uid` can open `path` with `flags` (the test must run as root).
bool CanOpenAs(uid_t uid, const std::string& path, int flags) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(uid) != 0) _exit(2);
    _exit(open(path.c_str(), flags, 0600) >= 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CanCreateAs(uid_t uid, const std::string& path) {
  return CanOpenAs(uid, path, O_WRONLY | O_CREAT | O_EXCL);
}

// The compile gives the web server's user write access to the output folder
// and every folder of the copy, and nothing to the files the copy makes
// beyond what their mode gives others; the user's sites get nothing.
TEST(WebServerAccessTest, OutputFolderAndWhatIsMadeInItAreWritableForTheWebServerOnly) {
  if (system("getfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "acl is not installed";
  WebServerFinderScope scope(&OtherUserRunsTheWebServer);
  TempFolder temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/site";
  WriteFile(site + "/lib/db.php", "<?php");
  // Kept from the web server in the site: so it stays in the copy.
  WriteFile(site + "/lib/secret.ini", "password=1");
  ASSERT_EQ(chmod((site + "/lib/secret.ini").c_str(), 0640), 0);
  FakeMainWindow window;
  window.web_server_root = htdocs;
  window.site_root = site;
  window.files.entries = {{"lib/db.php", true}};
  const mode_t saved_umask = umask(022);
  std::vector<std::string> opened;
  RunCompileCommand(window, [&](const std::string& url) { opened.push_back(url); });
  MakeFolders(site + "/new");  // a folder of the user's made afterwards
  umask(saved_umask);
  ASSERT_EQ(opened.size(), 1u);

  const std::string output = site + "Compiled";
  const std::string named = "user:" + std::to_string(kWebServerUid) + ":rwx\n";
  EXPECT_NE(Acl(output).find(named), std::string::npos) << Acl(output);
  // The web server is named on each folder of the copy, never in what
  // they pass on: a file of the copy gets no more for it than its mode
  // gives others, as the site's own file does.
  EXPECT_EQ(Acl(output).find("default:user:" + std::to_string(kWebServerUid)), std::string::npos)
      << Acl(output);
  for (const std::string& line : {named, std::string("group::r-x\n"), std::string("mask::rwx\n"),
                                  std::string("other::r-x\n")}) {
    EXPECT_NE(Acl(output + "/lib").find(line), std::string::npos) << Acl(output + "/lib");
  }
  EXPECT_EQ(Acl(output + "/lib").find("default:user:" + std::to_string(kWebServerUid)),
            std::string::npos)
      << Acl(output + "/lib");
  for (const std::string& file : {output + "/CompileScript.php", output + "/lib/secret.ini"}) {
    EXPECT_EQ(Acl(file).find("user:" + std::to_string(kWebServerUid)), std::string::npos)
        << file << "\n"
        << Acl(file);
  }
  EXPECT_NE(Acl(output + "/CompileScript.php").find("other::r--"), std::string::npos);
  EXPECT_NE(Acl(output + "/lib/secret.ini").find("other::---"), std::string::npos);
  for (const std::string& path : {htdocs, site, site + "/lib", site + "/new"}) {
    EXPECT_EQ(Acl(path).find("user:" + std::to_string(kWebServerUid)), std::string::npos)
        << path << "\n"
        << Acl(path);
  }

  if (geteuid() == 0) {
    EXPECT_TRUE(CanCreateAs(kWebServerUid, output + "/lib/db.php"));
    EXPECT_TRUE(CanCreateAs(kWebServerUid, output + "/index.php"));
    EXPECT_FALSE(CanOpenAs(kWebServerUid, output + "/lib/secret.ini", O_RDONLY));
    EXPECT_FALSE(CanCreateAs(kWebServerUid, site + "/new/x.php"));
    EXPECT_FALSE(CanCreateAs(kWebServerUid, site + "/x.php"));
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
