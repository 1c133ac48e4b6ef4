// Writing a whole buffer to a descriptor, for the tree copy and the compile
// script alike. Kept on its own so that tests can drive it with descriptors
// that really write short (a pipe write cut off by a signal) or fail (a
// file-size limit).
#ifndef QUILLMARK_CORE_FILE_WRITER_H_
#define QUILLMARK_CORE_FILE_WRITER_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quillmark {

/// Writes all `size` bytes of `data` to `fd`, going on after short writes and
/// interruptions; at `*at` and moving it on when `at` is given, else where
/// the descriptor stands. Returns false, with errno set, when a write fails.
inline bool WriteAll(int fd, const char* data, size_t size, off_t* at = nullptr) {
  while (size > 0) {
    ssize_t written = at ? pwrite(fd, data, size, *at) : write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      // Nothing taken and no reason given: retrying would spin forever.
      errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    if (at) *at += written;
  }
  return true;
}

}  // namespace quillmark

#endif  // QUILLMARK_CORE_FILE_WRITER_H_
