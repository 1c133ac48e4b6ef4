/*
 * Turns an errno number into the system's text, kept as FileError's separate reason part.
 */
#include "core/file_error.h"

#include <cstring>

namespace quillmark {

FileError MakeFileError(const std::string& what, const std::string& path, int errno_value,
                        const std::string& rest) {
  return FileError(what, path, std::strerror(errno_value), rest);
}

}  // namespace quillmark
