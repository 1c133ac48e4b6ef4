// The real program, started as a person starts it, driven from outside
// through the X server.
#include <gtest/gtest.h>
// Xlib defines macros (None, Bool) that clash with GoogleTest, so it comes
// after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stand_in_firefox.h"
#include "tests/support/temp_folder.h"
#include "widgets/toolkit_compat.h"

extern char** environ;

namespace {

class XConnection {
 public:
  explicit XConnection(const char* name = nullptr) : display_(XOpenDisplay(name)) {}
  ~XConnection() {
    if (display_) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

  // A mapped top-level window of process `pid` titled `title`, other than
  // `except`, or 0.
  Window FindWindow(const std::string& title, pid_t pid, Window except = 0) {
    Window root_return, parent, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    XSync(display_, False);
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                    &count)) {
      return 0;
    }
    Atom net_wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < count && !found; ++i) {
      if (children[i] == except) continue;
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) ||
          attributes.map_state != IsViewable) {
        continue;
      }
      char* name = nullptr;
      if (!XFetchName(display_, children[i], &name) || !name) continue;
      bool same_title = title == name;
      XFree(name);
      if (!same_title) continue;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], net_wm_pid, 0, 1, False, XA_CARDINAL, &type,
                             &format, &items, &after, &data) == Success &&
          data && items == 1) {
        if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
          found = children[i];
        }
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
  }

  Window WaitForWindow(const std::string& title, pid_t pid, Window except = 0) {
    for (int i = 0; i < 500; ++i) {
      if (Window w = FindWindow(title, pid, except)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  // What the window manager sends when the user clicks the close button.
  void RequestClose(Window window) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_;
};

struct Started {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

Started StartProgram(std::vector<std::string> environment_changes,
                     const std::vector<std::string>& arguments = {}) {
  // A critical or a warning from the toolkit ends the program, so that the
  // test fails on it: the program misused the toolkit, which survived it
  // this time.
  environment_changes.insert(environment_changes.begin(), "G_DEBUG=fatal-warnings");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& change : environment_changes) {
      std::string key = change.substr(0, change.find('=') + 1);
      if (entry.compare(0, key.size(), key) == 0) replaced = true;
    }
    if (!replaced) env_strings.push_back(entry);
  }
  for (const std::string& change : environment_changes) {
    if (change.back() != '=') env_strings.push_back(change);  // "NAME=" removes
  }
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);

  int out_fds[2];
  int pipe_fds[2];
  EXPECT_EQ(pipe(out_fds), 0);
  EXPECT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string program = QUILLMARK_BINARY;
  std::vector<std::string> strings = arguments;
  std::vector<char*> argv = {program.data()};
  for (std::string& argument : strings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Started started;
  EXPECT_EQ(posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv.data(), env.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  close(out_fds[1]);
  close(pipe_fds[1]);
  started.stdout_fd = out_fds[0];
  started.stderr_fd = pipe_fds[0];
  return started;
}

int WaitForExit(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;  // did not end by itself
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

int RunQuietly(const std::string& command) { return std::system(command.c_str()); }

// Starts a helper program (an X server, a window manager) that ends with
// the test: it is killed when the test dies without cleaning up (a crash,
// a sanitizer's report), and it holds none of the test's output, so that
// ctest never waits on a helper left behind. `fd3` becomes its descriptor 3.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
            int fd3 = -1) {
  gchar* found = g_find_program_in_path(args.at(0).c_str());
  if (!found) return -1;
  const std::string program = found;
  g_free(found);
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (std::string& arg : strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(
        environment.begin(), environment.end(),
        [&key](const std::string& change) { return change.compare(0, key.size(), key) == 0; });
    if (!replaced) env_strings.push_back(entry);
  }
  std::vector<char*> env;
  for (std::string& entry : env_strings) env.push_back(entry.data());
  env.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;  // the test, or -1 when fork failed
  // In the child: only calls that are safe between fork and exec.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) {
    _exit(127);
  }
  if (fd3 >= 0 ? dup2(fd3, 3) < 0 : close(3) != 0 && errno != EBADF) _exit(127);
  close_range(4, ~0U, 0);
  execve(program.c_str(), argv.data(), env.data());
  _exit(127);
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (WaitForExit(pid) < 0) return;  // killed by WaitForExit
}

// An X display of the test's own, so that a click given with the real
// pointer meets no other test's windows; with a real window manager on it
// that keeps the stacking order (openbox) when asked for.
class PrivateDisplay {
 public:
  enum class WindowManager { kNone, kOpenbox };

  PrivateDisplay(const std::string& home, WindowManager window_manager) {
    int fds[2];
    if (pipe(fds) != 0) return;
    server_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                    {}, fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    pollfd ready = {fds[0], POLLIN, 0};
    while (poll(&ready, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    if (window_manager == WindowManager::kNone) return;
    window_manager_ = Spawn({"openbox", "--sm-disable"},
                            {"DISPLAY=" + name_, "HOME=" + home, "XDG_CONFIG_HOME=" + home});
  }
  ~PrivateDisplay() {
    Stop(window_manager_);
    Stop(server_);
  }
  const std::string& name() const { return name_; }

  // True once the window manager has announced itself on the root window.
  bool WaitForWindowManager(Display* display) {
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    for (int i = 0; i < 1000; ++i) {
      if (!RootWindows(display, check).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A window list property of the root window.
  static std::vector<Window> RootWindows(Display* display, Atom property) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::vector<Window> windows;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_WINDOW,
                           &type, &format, &items, &after, &data) == Success &&
        data) {
      auto* ids = reinterpret_cast<unsigned long*>(data);
      windows.assign(ids, ids + items);
    }
    if (data) XFree(data);
    return windows;
  }

  // The client window of `pid` titled `title` that the window manager
  // manages, or 0.
  static Window FindClient(Display* display, const std::string& title, pid_t pid) {
    XSync(display, False);
    Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    for (Window window : RootWindows(display, XInternAtom(display, "_NET_CLIENT_LIST", False))) {
      char* name = nullptr;
      if (!XFetchName(display, window, &name) || !name) continue;
      bool same_title = title == name;
      XFree(name);
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      bool same_pid = false;
      if (same_title &&
          XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success &&
          data && items == 1) {
        same_pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      }
      if (data) XFree(data);
      if (same_pid) return window;
    }
    return 0;
  }

 private:
  pid_t server_ = -1;
  pid_t window_manager_ = -1;
  std::string name_;
};

TEST(ProgramTest, WithoutADisplaySaysSoInOneLineAndFails) {
  Started program = StartProgram({"DISPLAY=", "WAYLAND_DISPLAY="});
  close(program.stdout_fd);
  int status = WaitForExit(program.pid);
  std::string error = ReadAll(program.stderr_fd);
  EXPECT_EQ(status, 1);
  EXPECT_NE(error.find("cannot open the X display"), std::string::npos) << error;
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
}

// Asked for its usage or version, the program answers on stdout and ends,
// with no display to open.
TEST(ProgramTest, HelpAndVersionAnswerWithoutADisplay) {
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> expected;  // on stdout, in this order
  } cases[] = {
      {{"--version"}, {std::string("Quillmark ") + QUILLMARK_VERSION + "\n"}},
      {{"--help"},
       {"Usage:\n  quillmark [OPTION", "Prepares a PHP web site for compilation with bcompiler",
        "--help-gtk", "--version"}},
      {{"--help-gtk"}, {"--display=DISPLAY", "--gtk-module"}},
      // The toolkit's options are taken, not read as the program's own.
      {{"--display=:99", "--version"}, {std::string("Quillmark ") + QUILLMARK_VERSION + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " ..." : ""));
    Started program = StartProgram({"DISPLAY=", "WAYLAND_DISPLAY="}, c.arguments);
    std::string output = ReadAll(program.stdout_fd);
    std::string error = ReadAll(program.stderr_fd);
    EXPECT_EQ(WaitForExit(program.pid), 0) << error;
    EXPECT_EQ(error, "");
    size_t at = 0;
    for (const std::string& text : c.expected) {
      at = output.find(text, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << "no \"" << text << "\" in order in:\n" << output;
        break;
      }
    }
    if (c.arguments.back() == "--version") {
      EXPECT_EQ(output, c.expected.front());
    }
  }
}

TEST(ProgramTest, ClosingTheMainWindowEndsTheProgramEvenWithAboutShowing) {
  testing_support::TempFolder home;
  PrivateDisplay screen(home.path(), PrivateDisplay::WindowManager::kNone);
  ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
  const std::string display = "DISPLAY=" + screen.name();
  Started program =
      StartProgram({display, "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path()});
  XConnection x(screen.name().c_str());
  ASSERT_NE(x.get(), nullptr);
  Window main_window = x.WaitForWindow("Quillmark", program.pid);
  ASSERT_NE(main_window, 0u);

  // Press "About" as a person would (its centre is at 618, 420 in the window).
  std::string click = display + " xdotool mousemove --window " + std::to_string(main_window) +
                      " 618 420 click 1 >/dev/null 2>&1";
  ASSERT_EQ(RunQuietly(click), 0);
  Window about = x.WaitForWindow("About", program.pid);
  EXPECT_NE(about, 0u);

  x.RequestClose(main_window);
  EXPECT_EQ(WaitForExit(program.pid), 0);
  close(program.stdout_fd);
  close(program.stderr_fd);
}

// "About" brings the About window to the front even when the main window
// has been clicked and covers it; the window manager's stacking order says
// which is on top.
TEST(ProgramTest, AboutRaisesTheCoveredAboutWindow) {
  testing_support::TempFolder home;
  PrivateDisplay screen(home.path(), PrivateDisplay::WindowManager::kOpenbox);
  ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
  XConnection x(screen.name().c_str());
  ASSERT_NE(x.get(), nullptr);
  ASSERT_TRUE(screen.WaitForWindowManager(x.get())) << "openbox did not start";
  const std::string display = "DISPLAY=" + screen.name();
  Started program = StartProgram(
      {display, "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path(), "GTK_MODULES="});
  auto find = [&](const char* title) {
    for (int i = 0; i < 500; ++i) {
      if (Window w = PrivateDisplay::FindClient(x.get(), title, program.pid)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Window{0};
  };
  const Atom stacking = XInternAtom(x.get(), "_NET_CLIENT_LIST_STACKING", False);
  // True once `top` is above `bottom` in the window manager's stacking order.
  auto wait_until_above = [&](Window top, Window bottom) {
    for (int i = 0; i < 250; ++i) {
      std::vector<Window> order = PrivateDisplay::RootWindows(x.get(), stacking);
      auto t = std::find(order.begin(), order.end(), top);
      auto b = std::find(order.begin(), order.end(), bottom);
      if (t != order.end() && b != order.end() && t > b) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // A click as a person gives it, on this test's display.
  auto click = [&](Window window, int x_in_window, int y_in_window) {
    return RunQuietly(display + " xdotool mousemove --window " + std::to_string(window) + " " +
                      std::to_string(x_in_window) + " " + std::to_string(y_in_window) +
                      " click 1 >/dev/null 2>&1");
  };

  Window main_window = find("Quillmark");
  ASSERT_NE(main_window, 0u);
  ASSERT_EQ(click(main_window, 618, 420), 0);  // "About"
  Window about = find("About");
  ASSERT_NE(about, 0u);
  ASSERT_TRUE(wait_until_above(about, main_window));

  // A click on the main window's corner, which the About window leaves
  // free, brings the main window over it.
  ASSERT_EQ(click(main_window, 10, 10), 0);
  ASSERT_TRUE(wait_until_above(main_window, about));

  ASSERT_EQ(click(main_window, 618, 420), 0);  // "About" again
  EXPECT_TRUE(wait_until_above(about, main_window))
      << "the About window stayed behind the main window";

  x.RequestClose(main_window);
  EXPECT_EQ(WaitForExit(program.pid), 0);
  close(program.stdout_fd);
  close(program.stderr_fd);
}

// On a high-density screen the window keeps its layout at twice the size in
// device pixels: the window is twice 674 x 443 and "About" sits at twice its
// place.
TEST(ProgramTest, HighDensityScreenDoublesTheWindowAndItsControls) {
  if (!widgets::toolkit::kScalesWindows) GTEST_SKIP() << "this toolkit does not scale windows";
  testing_support::TempFolder home;
  PrivateDisplay screen(home.path(), PrivateDisplay::WindowManager::kNone);
  ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
  const std::string display = "DISPLAY=" + screen.name();
  Started program = StartProgram(
      {display, "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path(), "GDK_SCALE=2"});
  XConnection x(screen.name().c_str());
  ASSERT_NE(x.get(), nullptr);
  Window main_window = x.WaitForWindow("Quillmark", program.pid);
  ASSERT_NE(main_window, 0u);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(x.get(), main_window, &attributes));
  EXPECT_EQ(attributes.width, 1348);
  EXPECT_EQ(attributes.height, 886);

  std::string click = display + " xdotool mousemove --window " + std::to_string(main_window) +
                      " 1236 840 click 1 >/dev/null 2>&1";
  ASSERT_EQ(RunQuietly(click), 0);
  EXPECT_NE(x.WaitForWindow("About", program.pid), 0u);

  x.RequestClose(main_window);
  EXPECT_EQ(WaitForExit(program.pid), 0);
  close(program.stdout_fd);
  close(program.stderr_fd);
}

// While "Visit" waits for the browser, a person clicks "Compile" (no roots
// chosen), maybe presses a key, and closes the main window. After the wait
// the click shows its message box; a key given before the box existed does
// not answer it, and the close request, held behind the box, ends the
// program once the box is closed.
TEST(ProgramTest, InputHeldDuringTheBrowserWaitKeepsItsOrderAroundAMessageBox) {
  testing_support::TempFolder home;
  testing_support::StandInFirefox firefox("sleep 2");
  PrivateDisplay screen(home.path(), PrivateDisplay::WindowManager::kNone);
  ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
  const std::string display = "DISPLAY=" + screen.name();
  XConnection x(screen.name().c_str());
  ASSERT_NE(x.get(), nullptr);
  // A window that closed meanwhile is no reason to end the test.
  XErrorHandler previous_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // Real input on this test's own display: the pointer and the keyboard
  // focus are nobody else's.
  auto xdotool = [&display](const std::string& commands) {
    return RunQuietly(display + " xdotool " + commands + " >/dev/null 2>&1");
  };
  auto click = [&xdotool](Window window, int x_in_window, int y_in_window) {
    return xdotool("mousemove --window " + std::to_string(window) + " " +
                   std::to_string(x_in_window) + " " + std::to_string(y_in_window) + " click 1");
  };

  for (const char* key : {"", "Return"}) {
    SCOPED_TRACE(*key ? std::string("with ") + key : "without a key");
    Started program =
        StartProgram({display, "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path()});
    const Window main_window = x.WaitForWindow("Quillmark", program.pid);
    ASSERT_NE(main_window, 0u);
    ASSERT_EQ(click(main_window, 618, 420), 0);  // "About"
    const Window about = x.WaitForWindow("About", program.pid);
    ASSERT_NE(about, 0u);
    const size_t starts = firefox.Starts().size();
    ASSERT_EQ(click(about, 259, 444), 0);  // "Visit": the wait begins
    for (int i = 0; i < 500 && firefox.Starts().size() == starts; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(firefox.Starts().size(), starts) << "the browser was not started";

    // The About window, mapped last, covers part of the main window.
    ASSERT_EQ(xdotool("windowraise " + std::to_string(main_window)), 0);
    ASSERT_EQ(click(main_window, 333, 420), 0);  // "Compile"
    if (*key) {
      ASSERT_EQ(xdotool("windowfocus " + std::to_string(main_window) + " key " + key), 0);
    }
    x.RequestClose(main_window);
    XSync(x.get(), False);
    ASSERT_FALSE(firefox.Finished()) << "the input came after the wait; a slower browser is needed";

    const Window box = x.WaitForWindow("Quillmark", program.pid, main_window);
    ASSERT_NE(box, 0u) << "the held click showed no message box";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(x.FindWindow("Quillmark", program.pid, main_window), box)
        << "the box went away unseen: held input answered it";

    // The box closed as a person closes it; a held Return may then give
    // "Compile" again, whose box is closed too, until the held close
    // request ends the program.
    x.RequestClose(box);
    int status = -1;
    for (int i = 0; i < 500; ++i) {
      int wait_status = 0;
      if (waitpid(program.pid, &wait_status, WNOHANG) == program.pid) {
        status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        break;
      }
      if (Window another = x.FindWindow("Quillmark", program.pid, main_window)) {
        if (another != box) x.RequestClose(another);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status < 0) {
      kill(program.pid, SIGKILL);
      waitpid(program.pid, nullptr, 0);
    }
    EXPECT_EQ(status, 0) << "the close request given during the wait was lost";
    close(program.stderr_fd);
  }
  XSetErrorHandler(previous_handler);
}

}  // namespace
