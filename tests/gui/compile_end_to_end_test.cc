// The whole workflow with real parts: the main window picks both roots and
// presses "Compile"; a stand-in firefox requests the script's URL from a
// real PHP web server, where stand-in bcompiler functions write the
// "compiled" files into the output folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "tests/gui/gui_test_support.h"
#include "tests/support/stand_in_firefox.h"
#include "tests/support/temp_folder.h"
#include "ui/unit1.h"
#include "widgets/application.h"

extern char** environ;

namespace quillmark {
namespace {

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::ReadFile;
using testing_support::TempFolder;
using testing_support::WriteFile;

// bcompiler exists only for PHP 5; these write a recognisable stand-in.
constexpr char kStandInBcompiler[] = R"(<?php
function bcompiler_write_header($fp) { fwrite($fp, "HEADER\n"); }
function bcompiler_write_file($fp, $path) {
  fwrite($fp, "COMPILED " . $path . "\n" . file_get_contents($path));
}
function bcompiler_write_footer($fp) { fwrite($fp, "\nFOOTER"); }
)";

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// `php -S` serving `document_root` on a loopback port, like the user's
// local web server.
class PhpWebServer {
 public:
  PhpWebServer(const std::string& document_root, const std::string& prepend) {
    port_ = FreeLoopbackPort();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::string prepend_option = "auto_prepend_file=" + prepend;
    std::vector<std::string> args = {"php", "-n", "-d", prepend_option, "-S", listen,
                                     "-t", document_root};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "php", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && pid_ > 0 && !Accepts(port_); ++i) usleep(10000);
  }
  ~PhpWebServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && Accepts(port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(CompileEndToEndTest, PicksRootsCompilesAndTheWebServerRunsTheScript) {
  TempFolder temp;
  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/my site";
  WriteFile(site + "/index.php", "<?php echo 'home';");
  WriteFile(site + "/lib/db.php", "<?php echo 'db';");
  WriteFile(site + "/lib/keep.php", "<?php echo 'kept';");
  WriteFile(site + "/img/logo.png", std::string("\x89PNG\0\1", 6));
  WriteFile(site + "/README", "read me");
  WriteFile(temp / "bcompiler.php", kStandInBcompiler);

  PhpWebServer server(htdocs, temp / "bcompiler.php");
  ASSERT_TRUE(server.running()) << "php -S did not start";
  // The stand-in browser fetches the page as firefox would, from the test's
  // server in place of port 80.
  testing_support::StandInFirefox firefox(
      "curl -s --max-time 20 --connect-to localhost:80:127.0.0.1:" +
      std::to_string(server.port()) + " \"$1\" > '" + temp.path() + "/page.html'");

  TForm1 form;
  form.Show();
  gui_test::Settle(30);
  gui_test::ChooseFolderInNextChooser(htdocs);
  gtk_button_clicked(GTK_BUTTON(form.ButtonWebserverRoot));
  gui_test::ChooseFolderInNextChooser(site);
  gtk_button_clicked(GTK_BUTTON(form.ButtonWebsiteRoot));
  ASSERT_EQ(form.CheckListBox.Count(), 3);
  for (int i = 0; i < form.CheckListBox.Count(); ++i) {
    if (form.CheckListBox.EntryText(i) == "lib/keep.php") form.CheckListBox.SetChecked(i, false);
  }

  gtk_button_clicked(GTK_BUTTON(form.ButtonCompile));

  // The browser was started once, with the URL as one argument, and the
  // command waited for it.
  EXPECT_TRUE(firefox.Finished());
  EXPECT_EQ(firefox.Starts(), (std::vector<std::vector<std::string>>{
                                  {"http://localhost/my%20siteCompiled/CompileScript.php"}}));
  std::string page = ReadFile(temp / "page.html");
  EXPECT_NE(page.find("Compilation done.<br>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=http://localhost/my%20siteCompiled>"), std::string::npos) << page;

  const std::string out = site + "Compiled";
  EXPECT_EQ(ListTree(out), (std::vector<std::string>{
                               "CompileScript.php", "README", "img/", "img/logo.png",
                               "index.php", "lib/", "lib/db.php", "lib/keep.php"}));
  EXPECT_EQ(ReadFile(out + "/index.php"),
            "HEADER\nCOMPILED ../my site/index.php\n<?php echo 'home';\nFOOTER");
  EXPECT_EQ(ReadFile(out + "/lib/db.php"),
            "HEADER\nCOMPILED ../my site/lib/db.php\n<?php echo 'db';\nFOOTER");
  EXPECT_EQ(ReadFile(out + "/lib/keep.php"), "<?php echo 'kept';");
  EXPECT_EQ(ReadFile(out + "/img/logo.png"), std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(ReadFile(out + "/README"), "read me");
  // The source site is untouched, and the window kept its state.
  EXPECT_EQ(ReadFile(site + "/index.php"), "<?php echo 'home';");
  EXPECT_EQ(form.CheckListBox.Count(), 3);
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
  EXPECT_EQ(gdk_window_get_cursor(form.Handle()->window), nullptr);  // not busy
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
                    close->any.window = GDK_WINDOW(g_object_ref(main_form->Handle()->window));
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
