// Reading folders the way both discovery and the tree copy need it: entries
// with their real kind (links followed), folders opened relative to their
// parent so that no path length limit applies, and link cycles detected.
#ifndef QUILLMARK_CORE_FOLDER_READER_H_
#define QUILLMARK_CORE_FOLDER_READER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace quillmark {

enum class EntryKind {
  kFile,        // a regular file, or a link to one
  kFolder,      // a folder, or a link to one
  kSpecial,     // a device, FIFO or socket (or a link to one)
  kMissing,     // a dangling link (its target does not exist)
  kUnreadable,  // a link whose target may not be looked at (errno in `error`)
};

struct FolderEntry {
  std::string name;
  EntryKind kind;
  int error = 0;        // the system's reason, for kUnreadable
  bool linked = false;  // a link (or not known not to be one), its kind its target's
};

/// An open folder. Closes itself.
class OpenFolder {
 public:
  OpenFolder() = default;
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

  /// Opens `name` inside `parent` (or `name` as a path when `parent` is
  /// null), following a final link unless `follow_link` is false. Returns
  /// false and sets errno on failure.
  bool Open(const OpenFolder* parent, const std::string& name, bool follow_link = true);
  /// Closes the folder now.
  void Close();

  int fd() const { return fd_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  /// The folder's permission bits when it was opened.
  mode_t permissions() const { return mode_ & 0777; }
  /// Its group, and whether it hands that group down to what is made in it
  /// (set-group-ID), when it was opened or last refreshed.
  gid_t group() const { return group_; }
  bool hands_down_group() const { return (mode_ & S_ISGID) != 0; }
  /// Looks at the folder again, after its group or mode was changed.
  /// Returns false and sets errno on failure.
  bool Refresh();

  /// Every entry but "." and "..", in directory-read order. Returns false
  /// and sets errno when the folder cannot be read; entries read before the
  /// failure stay in `entries`.
  bool ReadEntries(std::vector<FolderEntry>* entries) const;

 private:
  void Take(const struct stat& st);

  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  mode_t mode_ = 0;
  gid_t group_ = 0;
  mutable bool read_ = false;  // whether the descriptor's position moved since it was opened
};

/// The folders on the current walk, from the top down, so a link that leads
/// back to one of them is recognised.
class WalkStack {
 public:
  bool Contains(const OpenFolder& folder) const;
  void Push(const OpenFolder& folder);
  void Pop();

 private:
  struct Id {
    dev_t device;
    ino_t inode;
  };
  std::vector<Id> ids_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_FOLDER_READER_H_
