// What a person does while the program waits for another program (the
// browser): held during the wait and given back, in order, after it.
#ifndef QUILLMARK_WIDGETS_HELD_INPUT_H_
#define QUILLMARK_WIDGETS_HELD_INPUT_H_

#include <functional>

#include "widgets/application.h"

namespace widgets {

/// Holds input and commands while it lives. Holds nest: what the inner ones
/// hold is given back when the outermost ends, after what it held before.
/// Given back means one item at a time from the event loop, each only once
/// the one before has returned: input held during a wait never reaches a
/// window that an earlier held item opened (a message box), and nothing
/// held is lost to that window's modal grab (a close request).
class InputHold {
 public:
  InputHold();
  ~InputHold();
  InputHold(const InputHold&) = delete;
  InputHold& operator=(const InputHold&) = delete;

  /// Runs `command` through TApplication::RunGuarded, or, while input is
  /// held or waits to be given back, keeps it in its place among the input.
  static void RunOrKeep(const std::function<void()>& command,
                        TApplication::ErrorReport report) noexcept;
};

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_HELD_INPUT_H_
