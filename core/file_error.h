// The error raised by a file operation that a command does not handle itself.
// It travels up to the event loop, whose error report shows its message.
#ifndef QUILLMARK_CORE_FILE_ERROR_H_
#define QUILLMARK_CORE_FILE_ERROR_H_

#include <stdexcept>
#include <string>

namespace quillmark {

class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& message) : std::runtime_error(message) {}

  /// `action` "`path`": `reason``rest`, with the path's bytes and the
  /// system's reason (in the locale's encoding) exactly as they came.
  FileError(const std::string& action, const std::string& path, const std::string& reason,
            const std::string& rest = "")
      : std::runtime_error(Compose(action, path, reason, rest)),
        action_(action),
        path_(path),
        reason_(reason),
        rest_(rest),
        has_parts_(true) {}

  /// The message with the path and the reason each passed through the
  /// functions given, e.g. to make them readable in a window.
  template <class ShowPath, class ShowReason>
  std::string MessageWith(ShowPath show_path, ShowReason show_reason) const {
    if (!has_parts_) return what();
    return Compose(action_, show_path(path_), show_reason(reason_), rest_);
  }

 private:
  static std::string Compose(const std::string& action, const std::string& path,
                             const std::string& reason, const std::string& rest) {
    return action + " \"" + path + "\": " + reason + rest;
  }

  std::string action_, path_, reason_, rest_;
  bool has_parts_ = false;
};

/// "<what> "<path>": <system reason for errno_value><rest>"
FileError MakeFileError(const std::string& what, const std::string& path, int errno_value,
                        const std::string& rest = "");

}  // namespace quillmark

#endif  // QUILLMARK_CORE_FILE_ERROR_H_
