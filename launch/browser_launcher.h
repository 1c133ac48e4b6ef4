// Opening a web page in the browser: start "firefox" on the URL and wait for
// that program to end.
#ifndef QUILLMARK_LAUNCH_BROWSER_LAUNCHER_H_
#define QUILLMARK_LAUNCH_BROWSER_LAUNCHER_H_

#include <functional>
#include <stdexcept>
#include <string>

namespace quillmark {

/// The browser, found through PATH.
inline constexpr char kBrowserProgram[] = "firefox";

/// Raised when the browser cannot be started. Its message is
/// "Executable not found: "firefox"" or "Failed to Fork process".
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Returns once `ended()` is true. `wake_fd`, unless -1, turns readable when
/// it may have become true; without it, `ended` is asked every little while.
/// A user interface waits this way so that its windows stay alive meanwhile.
using WaitFunction = std::function<void(const std::function<bool()>& ended, int wake_fd)>;

/// Starts kBrowserProgram, looked up on PATH, with `url` as its one argument
/// (no shell: blanks and quotes in the URL stay inside the argument), in the
/// current folder with the current environment and standard streams, and
/// waits until it ends: through `wait` when given, else simply blocking.
/// Its exit status is not looked at. A found file that the system refuses
/// to run as a program (a script without a "#!" line) is run by /bin/sh, as
/// execvp does.
void OpenInBrowser(const std::string& url, const WaitFunction& wait = nullptr);

}  // namespace quillmark

#endif  // QUILLMARK_LAUNCH_BROWSER_LAUNCHER_H_
