// The application object: starts the toolkit, runs the event loop, shows the
// error report for errors that escape a command, and knows when the program
// is shutting down.
#ifndef QUILLMARK_WIDGETS_APPLICATION_H_
#define QUILLMARK_WIDGETS_APPLICATION_H_

#include <functional>
#include <string>

#include "widgets/gtk_fwd.h"

namespace widgets {

class TForm;

/// The lines the error report puts under the error's message.
inline constexpr char kErrorReportAdvice[] =
    "Press Ok to ignore and risk data corruption.\n"
    "Press Cancel to kill the program.";

/// The error report's text for an error with `message`.
std::string ErrorReportText(const std::string& message);

class TApplication {
 public:
  /// Starts the toolkit with the command line's toolkit options. Returns
  /// false, after one line on stderr, when there is no display. Given a
  /// `version`, it first answers --help (with `summary`), --help-gtk and
  /// --version, without a display, and ends the program with status 0.
  static bool Initialize(int* argc, char*** argv, const std::string& title,
                         const std::string& version = "", const std::string& summary = "");

  static const std::string& Title();

  /// Shows `main_form`, dispatches events until it is closed, then returns.
  /// Closing the main form ends the loop even while other windows show.
  static void Run(TForm& main_form);

  /// Marks the program as shutting down and leaves the event loop.
  static void Terminate();

  /// Lets pending events run once. Returns false once the program is
  /// shutting down.
  static bool ProcessMessages();

  /// Returns once `ended()` is true, asking again whenever `wake_fd` (unless
  /// -1) turns readable and every little while. Meanwhile the windows
  /// repaint and answer the window manager, but no command runs: clicks,
  /// keys, focus changes, close requests and commands given other than by
  /// input (see RunCommand) are handled after the wait, one at a time in
  /// the order they came, each after the one before has returned (see
  /// InputHold). Waits may nest: input is held until the outermost ends.
  static void WaitUntil(const std::function<bool()>& ended, int wake_fd);

  /// The modal error report. OK returns; Cancel ends the program at once
  /// with exit status 0.
  static void ShowException(const std::string& message);

  /// How an error that escaped a command is shown to the user.
  using ErrorReport = void (*)(const std::string& message);

  /// Runs a command the user gave (a click, a key, a close request) through
  /// RunGuarded; during a wait it is held with the input instead and runs
  /// in its place after the wait.
  static void RunCommand(const std::function<void()>& command,
                         ErrorReport report = &ShowException) noexcept;

  /// Runs `command`; an exception it throws goes to `report` and never
  /// further, not even when the report itself fails. Every call from GTK's C
  /// frames into our code goes through here: what a person does by way of
  /// RunCommand, the rest (sizing, drawing, timers) directly.
  static void RunGuarded(const std::function<void()>& command,
                         ErrorReport report = &ShowException) noexcept;
};

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_APPLICATION_H_
