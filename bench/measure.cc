/*
 * Runs other programs as child processes and measures them from outside: run time, captured
 * output, memory figures and the delay until a window appears. Commands that run to their end go
 * through Spawn and then WaitForSuccess, which turns a non-zero exit into an exception.
 * TimeStartup instead watches the X server for the child's window and ends the child itself.
 */
#include "bench/measure.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

namespace {

// A negative stdout_fd discards the output; stdin and stderr stay those of the caller. The
// returned child must be waited for, or it remains as a zombie.
pid_t Spawn(const std::vector<std::string>& argv, int stdout_fd) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + strerror(error));
  return pid;
}

void WaitForSuccess(pid_t pid, const std::string& name) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(name + " failed");
  }
}

}  // namespace

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2;
}

double TimeCommand(const std::vector<std::string>& argv) {
  Clock::time_point start = Clock::now();
  pid_t pid = Spawn(argv, -1);
  WaitForSuccess(pid, argv[0]);
  return MsSince(start);
}

std::string CommandOutput(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = Spawn(argv, fds[1]);
  // The parent must drop its write end first: while a copy of it is open, read never reports the
  // end of the output and the loop would hang.
  close(fds[1]);
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(fds[0]);
  // Waiting comes after reading, since a child that fills the pipe blocks until someone empties it
  // and would never exit.
  WaitForSuccess(pid, argv[0]);
  return text;
}

long long StatusBytes(const char* field, pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    // The colon in the key keeps a field from matching a longer name. stoll skips the padding and
    // stops at the unit, so "VmHWM: 2048 kB" gives 2097152.
    if (line.compare(0, key.size(), key) == 0) {
      return std::stoll(line.substr(key.size())) * 1024;  // given in kB
    }
  }
  return -1;
}

void RemoveTree(const std::string& path) {
  pid_t pid = Spawn({"rm", "-rf", "--", path}, -1);
  WaitForSuccess(pid, "rm");
}

unsigned long long FreeBytes(const std::string& path) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) return 0;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

namespace {

bool WindowBelongsTo(Display* display, Window window, pid_t pid) {
  Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool same = false;
  // Xlib returns 32-bit property items as longs, whatever the size of a long, hence the cast
  // below.
  if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data && items == 1) {
    same = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  }
  if (data) XFree(data);
  return same;
}

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }  // windows may vanish

}  // namespace

StartupFigures TimeStartup(const std::string& program, bool read_memory) {
  StartupFigures figures;
  Display* display = XOpenDisplay(nullptr);
  if (!display) throw std::runtime_error("start-up needs an X display");
  XSetErrorHandler(IgnoreXErrors);
  // Without a window manager a top-level window is mapped the moment the
  // program shows it; its MapNotify reaches every client watching the root.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // The event selection has to reach the server before the child starts, or an early MapNotify
  // would be missed.
  XSync(display, False);
  Clock::time_point start = Clock::now();
  pid_t pid = Spawn({program}, -1);
  const Clock::time_point give_up = start + std::chrono::seconds(20);
  while (figures.ms < 0 && Clock::now() < give_up) {
    // Events Xlib has already queued no longer make the socket readable, so they are drained
    // before polling.
    while (figures.ms < 0 && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && WindowBelongsTo(display, event.xmap.window, pid)) {
        figures.ms = MsSince(start);
      }
    }
    if (figures.ms >= 0) break;
    struct pollfd wait_for_x = {ConnectionNumber(display), POLLIN, 0};
    // The 50 ms limit lets the loop check its deadline even when no event arrives.
    poll(&wait_for_x, 1, 50);
  }
  // Memory is read while the child still runs, as its figures vanish with it. After a timeout ms
  // is still -1 and this step is skipped.
  if (read_memory && figures.ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it paint
    figures.peak_rss = StatusBytes("VmHWM", pid);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(display);
  return figures;
}

}  // namespace bench
