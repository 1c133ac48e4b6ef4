#include "launch/browser_launcher.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace quillmark {

namespace {

// The search list a POSIX shell uses when PATH is not set at all.
constexpr char kDefaultSearchPath[] = "/usr/local/bin:/usr/bin:/bin";

// What runs an executable file that the system does not take as a program.
constexpr char kScriptShell[] = "/bin/sh";

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Searched by hand rather than with posix_spawnp so that a missing browser
// is told apart from one that fails to start, and so that the search rules
// (empty element = current folder, non-executable entries skipped) are ours.
std::string FindOnPath(const std::string& program) {
  const char* path_variable = std::getenv("PATH");
  const std::string search_path = path_variable != nullptr ? path_variable : kDefaultSearchPath;
  size_t start = 0;
  while (true) {
    size_t end = search_path.find(':', start);
    std::string folder =
        search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// Reaps `pid` if it has ended, without blocking. True once it has ended (or
// is no child of ours to wait for).
bool HasEnded(pid_t pid) {
  int status;
  pid_t done;
  do {
    done = waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  return done != 0;
}

// A descriptor that turns readable when `pid` ends, or -1 on a system
// without one (Linux before 5.3).
int OpenEndNotice(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void WaitUntilEnded(pid_t pid, const WaitFunction& wait) {
  if (!wait) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  const int end_notice = OpenEndNotice(pid);
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() {
      if (fd >= 0) close(fd);
    }
  } closer{end_notice};
  wait([pid] { return HasEnded(pid); }, end_notice);
}

}  // namespace

void OpenInBrowser(const std::string& url, const WaitFunction& wait) {
  const std::string program = FindOnPath(kBrowserProgram);
  if (program.empty()) {
    throw LaunchError(std::string("Executable not found: \"") + kBrowserProgram + "\"");
  }
  // posix_spawn takes non-const strings; these copies live until it returns.
  std::string name = kBrowserProgram;
  std::string argument = url;
  std::vector<char*> argv = {name.data(), argument.data(), nullptr};
  pid_t pid;
  int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error == ENOEXEC) {
    // Executable, but no program to the system: a script without a "#!"
    // line. The shell runs it, as execvp and every shell do, with the
    // script's path as its first argument.
    std::string shell = kScriptShell;
    std::string script = program;
    std::vector<char*> shell_argv = {shell.data(), script.data(), argument.data(), nullptr};
    error = posix_spawn(&pid, kScriptShell, nullptr, nullptr, shell_argv.data(), environ);
  }
  if (error != 0) throw LaunchError("Failed to Fork process");
  // The command returns only when the browser has ended: the user reviews
  // the compiled site before going on.
  WaitUntilEnded(pid, wait);
}

}  // namespace quillmark
