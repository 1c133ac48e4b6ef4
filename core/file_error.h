// The error raised by a file operation that a command does not handle itself.
// It travels up to the event loop, whose error report shows its message.
#ifndef QUILLMARK_CORE_FILE_ERROR_H_
#define QUILLMARK_CORE_FILE_ERROR_H_

#include <stdexcept>
#include <string>

namespace quillmark {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// "<what> "<path>": <system reason for errno_value>"
FileError MakeFileError(const std::string& what, const std::string& path,
                        int errno_value);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_FILE_ERROR_H_
