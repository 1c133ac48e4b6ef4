// The whole workflow with real parts: the main window picks both roots and
// presses "Compile"; a stand-in firefox requests the script's URL from a
// real web server (PHP's own, and Apache with mod_php running PHP as its
// own user), where stand-in bcompiler functions write the "compiled" files
// into the output folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <utility>

#include "core/web_server_access.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/local_web_server.h"
#include "tests/support/php5_bcompiler.h"
#include "tests/support/stand_in_firefox.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tree_state.h"
#include "ui/unit1.h"
#include "widgets/application.h"

extern char** environ;

namespace quillmark {
namespace {

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::ReadFile;
using testing_support::ReadTreeState;
using testing_support::TempFolder;
using testing_support::TreeState;
using testing_support::WriteFile;

// bcompiler exists only for PHP 5; these write a recognisable stand-in. A
// file "no-bcompiler" beside this one takes them away, as in a PHP without
// bcompiler.
constexpr char kStandInBcompiler[] = R"(<?php
if (!file_exists(dirname(__FILE__) . "/no-bcompiler")) {
function bcompiler_write_header($fp) { return fwrite($fp, "HEADER\n") !== false; }
function bcompiler_write_file($fp, $path) {
  return fwrite($fp, "COMPILED " . $path . "\n" . file_get_contents($path)) !== false;
}
function bcompiler_write_footer($fp) { return fwrite($fp, "\nFOOTER") !== false; }
}
)";

// The user name the web server's PHP runs as. As root the test runs a
// private Apache as Debian's does, as `www-data`; an ordinary user cannot
// make Apache change its user, so there PHP runs as that user, and the
// README's setup is applied for that user in place of `www-data`.
std::string WebServerUser() {
  if (geteuid() == 0) return "www-data";
  const passwd* account = getpwuid(geteuid());
  return account ? account->pw_name : std::to_string(geteuid());
}

// For its lifetime the program finds the web server's user among the
// running processes, as it does for its user.
class RealWebServerSearch {
 public:
  RealWebServerSearch() : before_(SetWebServerUserFinder(nullptr)) {}
  ~RealWebServerSearch() { SetWebServerUserFinder(before_); }
  RealWebServerSearch(const RealWebServerSearch&) = delete;
  RealWebServerSearch& operator=(const RealWebServerSearch&) = delete;

 private:
  WebServerUserFinder before_;
};

// Shows the main window and picks both roots through the folder choosers,
// as the user does.
void ShowAndPickRoots(TForm1* form, const std::string& htdocs, const std::string& site) {
  form->Show();
  gui_test::Settle(30);
  gui_test::ChooseFolderInNextChooser(htdocs);
  gtk_button_clicked(GTK_BUTTON(form->ButtonWebserverRoot));
  gui_test::ChooseFolderInNextChooser(site);
  gtk_button_clicked(GTK_BUTTON(form->ButtonWebsiteRoot));
}

// Runs the README's one-time setup of Debian's document root on `root`:
// its `sudo setfacl` line for /var/www/html, with `user` for `www-data`.
void ApplyReadmeWebServerSetup(const std::string& root, const std::string& user) {
  const std::string readme = ReadFile(std::string(QUILLMARK_SOURCE_DIR) + "/README.md");
  const std::string self = getpwuid(geteuid()) ? getpwuid(geteuid())->pw_name : "root";
  int applied = 0;
  size_t start = 0;
  for (size_t end; (end = readme.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = readme.substr(start, end - start);
    const std::string prefix = "    sudo setfacl ";
    if (line.compare(0, prefix.size(), prefix) != 0 ||
        line.find(" /var/www/html") == std::string::npos) {
      continue;
    }
    std::vector<std::string> args;
    std::istringstream words(line.substr(prefix.size() - 8));  // from "setfacl"
    for (std::string word; words >> word;) {
      if (word == "/var/www/html") word = root;
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"\"$USER\"", self}, {"www-data", user}}) {
        if (size_t at = word.find(from); at != std::string::npos) word.replace(at, from.size(), to);
      }
      args.push_back(word);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = -1;
    ASSERT_EQ(posix_spawnp(&pid, "setfacl", nullptr, nullptr, argv.data(), environ), 0) << line;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0) << line;
    ++applied;
  }
  ASSERT_EQ(applied, 1) << "the README's setup for /var/www/html was not found";
}

enum class WebServerKind { kPhpBuiltIn, kApache };

const char* KindName(WebServerKind kind) {
  return kind == WebServerKind::kApache ? "Apache" : "PhpBuiltIn";
}

void PrintTo(WebServerKind kind, std::ostream* out) { *out << KindName(kind); }

class CompileThroughWebServerTest : public testing::TestWithParam<WebServerKind> {};

// True when the user `uid` can create a file at `path` (the test runs as
// root).
bool CanCreateAs(uid_t uid, gid_t gid, const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    _exit(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A probe as the web server's user that, each time the copy lets events
// through and until the copy is complete (its script is written last),
// tries to create a file in every folder of the output folder it reaches.
struct CopyProbe {
  std::string out, user;
  int runs = 0;         // probes while the output folder existed
  std::string written;  // the folders it could write into
  bool active = true;
};

gboolean ProbeWhileCopying(gpointer data) {
  auto* probe = static_cast<CopyProbe*>(data);
  if (Exists(probe->out + "/CompileScript.php")) {
    probe->active = false;
    return FALSE;
  }
  if (!testing_support::IsFolder(probe->out)) return TRUE;
  ++probe->runs;
  const std::string command =
      "setpriv --reuid=" + probe->user + " --regid=" + probe->user +
      " --init-groups sh -c 'find \"$1\" -type d 2>/dev/null | while IFS= read -r d; do "
      "if { : > \"$d/probe\"; } 2>/dev/null; then echo \"$d\"; fi; done' sh '" +
      probe->out + "'";
  if (FILE* out = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out)) probe->written += buffer;
    pclose(out);
  }
  return TRUE;
}

TEST_P(CompileThroughWebServerTest, PicksRootsCompilesAndTheWebServerRunsTheScript) {
  const RealWebServerSearch real_search;

  TempFolder temp;
  // The web server's user must reach the document root and the prepended file.
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  const bool apache = GetParam() == WebServerKind::kApache;
  if (apache && !testing_support::ApacheWebServer::Available()) {
    GTEST_SKIP() << "Apache 2 with mod_php is not installed";
  }
  const std::string user = apache ? WebServerUser() : "";
  const passwd* account = apache ? getpwnam(user.c_str()) : getpwuid(geteuid());
  ASSERT_NE(account, nullptr) << user;
  const uid_t php_user = account->pw_uid;
  const gid_t php_group = account->pw_gid;
  const bool php_is_another_user = php_user != geteuid();

  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/my site";
  WriteFile(site + "/index.php", "<?php echo 'home';");
  WriteFile(site + "/lib/db.php", "<?php echo 'db';");
  WriteFile(site + "/lib/keep.php", "<?php echo 'kept';");
  // Private, but readable by the web server through its group.
  WriteFile(site + "/lib/private.php", "<?php $password = 'secret';");
  if (php_is_another_user) {
    ASSERT_EQ(chown((site + "/lib/private.php").c_str(), -1, php_group), 0);
  }
  ASSERT_EQ(chmod((site + "/lib/private.php").c_str(), 0640), 0);
  // Readable by its owner alone, when that is not the web server's user.
  if (php_is_another_user) {
    WriteFile(site + "/secret.php", "<?php // only mine");
    ASSERT_EQ(chmod((site + "/secret.php").c_str(), 0600), 0);
  }
  WriteFile(site + "/img/logo.png", std::string("\x89PNG\0\1", 6));
  WriteFile(site + "/README", "read me");
  WriteFile(temp / "bcompiler.php", kStandInBcompiler);
  const TreeState site_before = ReadTreeState(site);

  // The user's ordinary umask.
  const mode_t saved_umask = umask(022);
  std::unique_ptr<testing_support::LocalWebServer> server;
  if (apache) {
    ApplyReadmeWebServerSetup(htdocs, user);
    if (HasFatalFailure()) return;
    server = std::make_unique<testing_support::ApacheWebServer>(temp / "apache", htdocs,
                                                                temp / "bcompiler.php", user);
  } else {
    server = std::make_unique<testing_support::PhpBuiltInWebServer>(htdocs, temp / "bcompiler.php");
  }
  ASSERT_TRUE(server->running()) << "the web server did not start\n" << server->Log();
  // After the setup the web server may write neither into a site nor into
  // a folder made later below the document root.
  const std::string later = htdocs + "/later site";
  testing_support::MakeFolders(later);
  if (php_is_another_user && geteuid() == 0) {
    EXPECT_FALSE(CanCreateAs(php_user, php_group, later + "/x.php"));
    EXPECT_FALSE(CanCreateAs(php_user, php_group, site + "/lib/x.php"));
  }
  // The stand-in browser fetches the page as firefox would, from the test's
  // server in place of port 80.
  testing_support::StandInFirefox firefox(
      "curl -s --max-time 20 --connect-to localhost:80:127.0.0.1:" +
      std::to_string(server->port()) + " \"$1\" > '" + temp.path() + "/page.html'");

  TForm1 form;
  ShowAndPickRoots(&form, htdocs, site);
  const int listed = php_is_another_user ? 5 : 4;
  ASSERT_EQ(form.CheckListBox.Count(), listed);
  for (int i = 0; i < form.CheckListBox.Count(); ++i) {
    if (form.CheckListBox.EntryText(i) == "lib/keep.php") form.CheckListBox.SetChecked(i, false);
  }

  // The web server can write nowhere in the output folder while the copy
  // is made: its PHP could plant or swap what the copy goes into.
  CopyProbe probe;
  probe.out = site + "Compiled";
  probe.user = user;
  const bool probing = php_is_another_user && geteuid() == 0;
  const guint probe_source =
      probing ? g_idle_add_full(G_PRIORITY_HIGH, ProbeWhileCopying, &probe, nullptr) : 0;
  // Past the pause the event pump takes after finding nothing to do, so
  // that the copy's first entry already lets the probe run.
  g_usleep(10000);
  gtk_button_clicked(GTK_BUTTON(form.ButtonCompile));
  if (probing) {
    if (probe.active) g_source_remove(probe_source);
    EXPECT_GT(probe.runs, 0);
    EXPECT_EQ(probe.written, "");
  }

  // The browser was started once, with the URL as one argument, and the
  // command waited for it.
  EXPECT_TRUE(firefox.Finished());
  EXPECT_EQ(firefox.Starts(), (std::vector<std::vector<std::string>>{
                                  {"http://localhost/my%20siteCompiled/CompileScript.php"}}));
  std::string page = ReadFile(temp / "page.html");
  if (php_is_another_user) {
    // The file the web server cannot read is named, and the page does not
    // claim success.
    EXPECT_NE(page.find("Not compiled: secret.php: the web server cannot read the source file.<br>"
                        "Compilation failed for 1 of 4 files.<br>"),
              std::string::npos)
        << page << server->Log();
    EXPECT_EQ(page.find("Compilation done."), std::string::npos) << page;
  } else {
    EXPECT_NE(page.find("Compilation done.<br>"), std::string::npos) << page << server->Log();
  }
  EXPECT_NE(page.find("<a href=http://localhost/my%20siteCompiled>"), std::string::npos) << page;

  const std::string out = site + "Compiled";
  const std::vector<std::string> copy_without_checked = {
      "CompileScript.php", "README", "img/", "img/logo.png", "lib/", "lib/keep.php"};
  EXPECT_EQ(ListTree(out), (std::vector<std::string>{
                               "CompileScript.php", "README", "img/", "img/logo.png", "index.php",
                               "lib/", "lib/db.php", "lib/keep.php", "lib/private.php"}));
  // The compiled files were written by the web server's PHP, with their
  // sources' permission bits: the private one is not readable for others.
  for (const auto& [name, source, mode] :
       {std::tuple<std::string, std::string, mode_t>{"index.php", "<?php echo 'home';", 0644},
        {"lib/db.php", "<?php echo 'db';", 0644},
        {"lib/private.php", "<?php $password = 'secret';", 0640}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(out + "/" + name),
              "HEADER\nCOMPILED ../my site/" + name + "\n" + source + "\nFOOTER");
    struct stat compiled = {};
    EXPECT_EQ(lstat((out + "/" + name).c_str(), &compiled), 0);
    EXPECT_EQ(compiled.st_uid, php_user);
    EXPECT_EQ(compiled.st_mode & 0777, mode);
  }
  EXPECT_EQ(ReadFile(out + "/lib/keep.php"), "<?php echo 'kept';");
  EXPECT_EQ(ReadFile(out + "/img/logo.png"), std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(ReadFile(out + "/README"), "read me");
  // The source site is untouched, and the window kept its state.
  EXPECT_EQ(ReadTreeState(site), site_before);
  EXPECT_EQ(form.CheckListBox.Count(), listed);

  // Once more, with a PHP without bcompiler: the page says so and no file
  // is compiled.
  testing_support::RemoveTree(out);
  WriteFile(temp / "no-bcompiler", "");
  gtk_button_clicked(GTK_BUTTON(form.ButtonCompile));
  // Input the window got during the first browser wait is handled first;
  // this click runs after it.
  gui_test::Settle(0);
  umask(saved_umask);
  page = ReadFile(temp / "page.html");
  EXPECT_NE(page.find("bcompiler is not loaded in this PHP (version "), std::string::npos)
      << page << server->Log();
  EXPECT_EQ(page.find("Compilation done."), std::string::npos) << page;
  EXPECT_EQ(ListTree(out), copy_without_checked);
  EXPECT_EQ(ReadTreeState(site), site_before);

  // Nothing of the web server outlives the test.
  const int port = server->port();
  server.reset();
  EXPECT_FALSE(testing_support::AcceptsOnLoopback(port));
}

INSTANTIATE_TEST_SUITE_P(WebServers, CompileThroughWebServerTest,
                         testing::Values(WebServerKind::kPhpBuiltIn, WebServerKind::kApache),
                         [](const testing::TestParamInfo<WebServerKind>& info) {
                           return std::string(KindName(info.param));
                         });

// What `path` on the test's web server answers.
std::string Fetch(int port, const std::string& path) {
  std::string answer;
  const std::string command =
      "curl -s --max-time 20 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) answer.append(buffer, n);
    pclose(pipe);
  }
  return answer;
}

// The whole flow with the real compiler: PHP 5.4's own server with
// bcompiler as the web server, the compiled site served by it answering as
// its source; and a site with a file PHP cannot parse still compiled, that
// file named on the one result page the browser ends on.
TEST(CompileEndToEndTest, RealBcompilerCompilesASiteThatAnswersAsItsSource) {
  const std::string missing = testing_support::Php5Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const RealWebServerSearch real_search;

  TempFolder temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  const std::string user = WebServerUser();
  const passwd* account = getpwnam(user.c_str());
  ASSERT_NE(account, nullptr) << user;
  const bool php_is_another_user = account->pw_uid != geteuid();
  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/shop";
  const std::map<std::string, std::string> sources = {
      {"index.php",
       "<?php\n"
       "/* the shop's home */\n"
       "require_once dirname(__FILE__) . '/lib/greeter.php';\n"
       "require_once dirname(__FILE__) . '/lib/keep.php';\n"
       "require_once dirname(__FILE__) . '/config.php';\n"
       "$greeter = new Greeter('shop');\n"
       "echo $greeter->hello(), ' ', $greeter->count, ' ', strlen($db_password), ' ', kept();\n"},
      {"lib/greeter.php",
       "<?php\n"
       "/* the greeter */\n"
       "class Greeter {\n"
       "  private $name;\n"
       "  public $count = 2;\n"
       "  function __construct($name) { $this->name = $name; }\n"
       "  function hello() { return 'hello from ' . $this->name; }\n"
       "}\n"},
      {"lib/keep.php", "<?php\n/* kept as source */\nfunction kept() { return 'kept'; }\n"},
      {"config.php", "<?php\n/* the secret */\n$db_password = 's3cret';\n"},
      {"my page.php", "<?php\n/* an awkward name */\necho 'awkward';\n"},
  };
  for (const auto& [name, text] : sources) WriteFile(site + "/" + name, text);
  // Private, but readable by the web server through its group.
  if (php_is_another_user) {
    ASSERT_EQ(chown((site + "/config.php").c_str(), -1, account->pw_gid), 0);
  }
  ASSERT_EQ(chmod((site + "/config.php").c_str(), 0640), 0);
  const std::string broken = htdocs + "/broken";
  WriteFile(broken + "/a.php", "<?php echo 'a';");
  WriteFile(broken + "/page.php~", "<?php echo 'work in progress'");
  WriteFile(broken + "/z.php", "<?php echo 'z';");

  const mode_t saved_umask = umask(022);
  testing_support::Php5WebServer server(htdocs, user);
  ASSERT_TRUE(server.running()) << "PHP 5.4's server did not start (as " << user << ")";
  const std::string page = temp / "page.html";
  testing_support::StandInFirefox firefox(testing_support::LoadLikeFirefox(server.port(), page));

  TForm1 form;
  ShowAndPickRoots(&form, htdocs, site);
  ASSERT_EQ(form.CheckListBox.Count(), 5);
  for (int i = 0; i < form.CheckListBox.Count(); ++i) {
    if (form.CheckListBox.EntryText(i) == "lib/keep.php") form.CheckListBox.SetChecked(i, false);
  }
  gtk_button_clicked(GTK_BUTTON(form.ButtonCompile));

  EXPECT_EQ(ReadFile(page).rfind("Compilation done.<br>", 0), 0u) << ReadFile(page);
  EXPECT_EQ(ReadFile(page + ".urls"), "http://localhost/shopCompiled/CompileScript.php\n");
  const std::string out = site + "Compiled";
  for (const auto& [name, text] : sources) {
    SCOPED_TRACE(name);
    const std::string compiled = ReadFile(out + "/" + name);
    if (name == "lib/keep.php") {
      EXPECT_EQ(compiled, text);
    } else {
      EXPECT_TRUE(testing_support::IsBcompilerByteCode(compiled));
      EXPECT_EQ(compiled.find("/*"), std::string::npos) << "a source comment is left";
    }
  }
  struct stat config = {};
  ASSERT_EQ(stat((out + "/config.php").c_str(), &config), 0);
  EXPECT_EQ(config.st_mode & 0777, 0640u);
  // The same PHP serves the compiled site as it serves the source.
  EXPECT_EQ(Fetch(server.port(), "/shop/index.php"), "hello from shop 2 6 kept");
  EXPECT_EQ(Fetch(server.port(), "/shopCompiled/index.php"), "hello from shop 2 6 kept");
  EXPECT_EQ(Fetch(server.port(), "/shopCompiled/my%20page.php"), "awkward");

  // A file PHP cannot parse among good ones.
  gui_test::Settle(0);
  gui_test::ChooseFolderInNextChooser(broken);
  gtk_button_clicked(GTK_BUTTON(form.ButtonWebsiteRoot));
  ASSERT_EQ(form.CheckListBox.Count(), 3);
  gtk_button_clicked(GTK_BUTTON(form.ButtonCompile));
  gui_test::Settle(0);
  umask(saved_umask);
  EXPECT_EQ(ReadFile(page).rfind("Not compiled: page.php~: PHP could not parse it.<br>"
                                 "Compilation failed for 1 of 3 files.<br>",
                                 0),
            0u)
      << ReadFile(page);
  // The browser went on once, by itself, to the page that says it all.
  const std::string urls = ReadFile(page + ".urls");
  EXPECT_EQ(std::count(urls.begin(), urls.end(), '\n'), 2) << urls;
  EXPECT_EQ(ListTree(broken + "Compiled"),
            (std::vector<std::string>{"CompileScript.php", "a.php", "z.php"}));
  EXPECT_EQ(Fetch(server.port(), "/brokenCompiled/a.php"), "a");
  EXPECT_EQ(Fetch(server.port(), "/brokenCompiled/z.php"), "z");
  EXPECT_TRUE(testing_support::IsBcompilerByteCode(ReadFile(broken + "Compiled/z.php")));
}

TEST(CompileEndToEndTest, WithoutFirefoxTheErrorReportNamesItAndTheOutputStays) {
  TempFolder temp, empty_path;
  const std::string site = temp / "htdocs/site";
  WriteFile(site + "/index.php", "<?php");
  TForm1 form;
  form.Show();
  form.EditWebserverRoot.SetText(temp / "htdocs");
  form.EditWebsiteRoot.SetText(site);
  form.CheckListBox.Add("index.php");
  form.CheckListBox.SetAllChecked(true);

  const char* saved = getenv("PATH");
  std::string saved_path = saved ? saved : "";
  setenv("PATH", empty_path.path().c_str(), 1);
  auto report = gui_test::AcceptNextMessage();
  gtk_button_clicked(GTK_BUTTON(form.ButtonCompile));
  setenv("PATH", saved_path.c_str(), 1);

  EXPECT_EQ(report->text.rfind("Executable not found: \"firefox\".", 0), 0u) << report->text;
  EXPECT_TRUE(Exists(site + "Compiled/CompileScript.php"));
  EXPECT_FALSE(Exists(site + "Compiled/index.php"));
  EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(form.Handle())), nullptr);  // not busy
}

// Closing the main window while the copy pumps events ends the program
// cleanly: the copy stops, nothing further is written, nothing crashes.
TEST(CompileEndToEndDeathTest, ClosingTheMainWindowMidCopyExitsCleanly) {
  TempFolder temp;
  const std::string site = temp / "htdocs/site";
  for (int i = 0; i < 200; ++i) WriteFile(site + "/f" + std::to_string(i) + ".php", "<?php");
  testing_support::StandInFirefox firefox;
  EXPECT_EXIT(
      {
        TForm1 form;
        form.EditWebserverRoot.SetText(temp / "htdocs");
        form.EditWebsiteRoot.SetText(site);
        form.CheckListBox.Add("f0.php");
        static TForm1* main_form = &form;
        // Click "Compile" once the loop runs; the close request then arrives
        // while the copy is under way.
        g_idle_add(
            [](gpointer) -> gboolean {
              g_idle_add(
                  [](gpointer) -> gboolean {
                    GdkEvent* close = gdk_event_new(GDK_DELETE);
                    close->any.window =
                        GDK_WINDOW(g_object_ref(gtk_widget_get_window(main_form->Handle())));
                    gtk_main_do_event(close);
                    gdk_event_free(close);
                    return FALSE;
                  },
                  nullptr);
              gtk_button_clicked(GTK_BUTTON(main_form->ButtonCompile));
              return FALSE;
            },
            nullptr);
        widgets::TApplication::Run(form);
        // Death tests run this body again in a fresh process, with its own
        // temporary folder, so the checks happen here and exit says how
        // they went.
        bool stopped_early = testing_support::IsFolder(site + "Compiled") &&
                             ListTree(site + "Compiled").size() < 200u &&
                             !Exists(site + "Compiled/CompileScript.php");
        std::exit(stopped_early && firefox.Starts().empty() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmark
