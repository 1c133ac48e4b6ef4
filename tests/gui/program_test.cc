// The real program, started as a person starts it, driven from outside
// through the X server.
#include <gtest/gtest.h>
// Xlib defines macros (None, Bool) that clash with GoogleTest, so it comes
// after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

class XConnection {
 public:
  XConnection() : display_(XOpenDisplay(nullptr)) {}
  ~XConnection() {
    if (display_) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

  // A mapped top-level window of process `pid` titled `title`, or 0.
  Window FindWindow(const std::string& title, pid_t pid) {
    Window root_return, parent, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    XSync(display_, False);
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent,
                    &children, &count)) {
      return 0;
    }
    Atom net_wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < count && !found; ++i) {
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
      if (XGetWindowProperty(display_, children[i], net_wm_pid, 0, 1, False, XA_CARDINAL,
                             &type, &format, &items, &after, &data) == Success &&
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

  Window WaitForWindow(const std::string& title, pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      if (Window w = FindWindow(title, pid)) return w;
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
  int stderr_fd = -1;
};

Started StartProgram(const std::vector<std::string>& environment_changes) {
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

  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string program = QUILLMARK_BINARY;
  char* argv[] = {program.data(), nullptr};
  Started started;
  EXPECT_EQ(posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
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

TEST(ProgramTest, WithoutADisplaySaysSoInOneLineAndFails) {
  Started program = StartProgram({"DISPLAY="});
  int status = WaitForExit(program.pid);
  std::string error = ReadAll(program.stderr_fd);
  EXPECT_EQ(status, 1);
  EXPECT_NE(error.find("cannot open the X display"), std::string::npos) << error;
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
}

TEST(ProgramTest, ClosingTheMainWindowEndsTheProgramEvenWithAboutShowing) {
  testing_support::TempFolder home;
  Started program = StartProgram({"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path()});
  XConnection x;
  ASSERT_NE(x.get(), nullptr);
  Window main_window = x.WaitForWindow("Quillmark", program.pid);
  ASSERT_NE(main_window, 0u);

  // Press "About" as a person would (its centre is at 618, 420 in the window).
  std::string click = "xdotool mousemove --window " + std::to_string(main_window) +
                      " 618 420 click 1 >/dev/null 2>&1";
  ASSERT_EQ(RunQuietly(click), 0);
  Window about = x.WaitForWindow("About", program.pid);
  EXPECT_NE(about, 0u);

  x.RequestClose(main_window);
  EXPECT_EQ(WaitForExit(program.pid), 0);
  close(program.stderr_fd);
}

}  // namespace
