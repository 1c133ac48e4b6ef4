// Deleting the checked files from the copy, one folder at a time.
#ifndef QUILLMARK_CORE_COPY_FILE_DELETER_H_
#define QUILLMARK_CORE_COPY_FILE_DELETER_H_

#include <string>
#include <vector>

namespace quillmark {

/// Deletes files below an open folder by their relative paths ("/"-separated,
/// no leading "/"). Every system call sees one name inside an open folder,
/// so no path length limit applies, and no link on the way is followed.
///
/// The folders along the last path stay open, and the next path reuses the
/// part it shares with it: paths that come grouped by folder, as the file
/// list has them, open each folder once. Any order works; a folder that is
/// left and come back to later is opened again. One descriptor is held per
/// folder of the current path.
class CopyFileDeleter {
 public:
  /// `top_fd` stays the caller's and must stay open while this lives.
  explicit CopyFileDeleter(int top_fd) : top_fd_(top_fd) {}
  CopyFileDeleter(const CopyFileDeleter&) = delete;
  CopyFileDeleter& operator=(const CopyFileDeleter&) = delete;
  ~CopyFileDeleter();

  /// Deletes the file `relative_path`. Returns false, with errno set, when a
  /// folder on the way cannot be opened or the file cannot be deleted.
  bool Delete(const std::string& relative_path);

 private:
  struct OpenLevel {
    std::string name;
    int fd;
  };

  // Closes the open folders below the first `depth` ones.
  void CloseBelow(size_t depth);
  int Deepest() const { return open_.empty() ? top_fd_ : open_.back().fd; }

  int top_fd_;
  std::vector<OpenLevel> open_;  // the folders of the current path, top down
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_COPY_FILE_DELETER_H_
