/*
 * Reduces each deletion to one unlinkat() in the deepest of a stack of open folders. Delete first
 * trims the stack to the folders shared with the last path, then opens the missing ones. A failed
 * open leaves the stack matching the folders reached, so the next call can start from it.
 */
#include "core/copy_file_deleter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillmark {

CopyFileDeleter::~CopyFileDeleter() { CloseBelow(0); }

void CopyFileDeleter::CloseBelow(size_t depth) {
  while (open_.size() > depth) {
    close(open_.back().fd);
    open_.pop_back();
  }
}

bool CopyFileDeleter::Delete(const std::string& relative_path) {
  const char* const text = relative_path.c_str();
  const size_t length = relative_path.size();
  // Keep the open folders this path shares with the last one, name by name.
  size_t start = 0;
  size_t depth = 0;
  for (; depth < open_.size(); ++depth) {
    const std::string& name = open_[depth].name;
    size_t end = start + name.size();
    // With "a/b" open, "a/bc/x" keeps only "a": the byte after "b" is "c", not "/".
    if (end >= length || text[end] != '/' ||
        std::memcmp(text + start, name.data(), name.size()) != 0) {
      break;
    }
    start = end + 1;
  }
  CloseBelow(depth);
  // Open the rest of the way down.
  for (const char* slash; (slash = static_cast<const char*>(
                               std::memchr(text + start, '/', length - start))) != nullptr;) {
    std::string name(text + start, slash);
    int fd = openat(Deepest(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    open_.push_back(OpenLevel{std::move(name), fd});
    start = static_cast<size_t>(slash - text) + 1;
  }
  return unlinkat(Deepest(), text + start, 0) == 0;
}

}  // namespace quillmark
