#include "core/folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillmark {

namespace {

EntryKind KindFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISREG(mode)) return EntryKind::kFile;
  return EntryKind::kSpecial;
}

EntryKind KindOf(int folder_fd, const char* name, unsigned char type, int* error, bool* linked) {
  struct stat st;
  switch (type) {
    case DT_REG:
      return EntryKind::kFile;
    case DT_DIR:
      return EntryKind::kFolder;
    case DT_LNK:
      *linked = true;
      break;
    case DT_UNKNOWN:
      // A file system that does not say: a link is told by looking.
      if (fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
        return KindFromMode(st.st_mode);
      }
      *linked = true;
      break;
    default:
      return EntryKind::kSpecial;
  }
  // Links are followed. A link whose target is gone (or that leads round in
  // a loop of links) has no kind; one whose target exists but may not be
  // looked at is something the user must hear about.
  if (fstatat(folder_fd, name, &st, 0) != 0) {
    *error = errno;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return EntryKind::kMissing;
    return EntryKind::kUnreadable;
  }
  return KindFromMode(st.st_mode);
}

}  // namespace

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      mode_(other.mode_),
      group_(other.group_),
      read_(other.read_) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    mode_ = other.mode_;
    group_ = other.group_;
    read_ = other.read_;
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) close(fd_);
}

void OpenFolder::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool OpenFolder::Open(const OpenFolder* parent, const std::string& name, bool follow_link) {
  int dir_fd = parent ? parent->fd_ : AT_FDCWD;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int fd = openat(dir_fd, name.c_str(), flags);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  read_ = false;
  Take(st);
  return true;
}

bool OpenFolder::Refresh() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  Take(st);
  return true;
}

void OpenFolder::Take(const struct stat& st) {
  device_ = st.st_dev;
  inode_ = st.st_ino;
  mode_ = st.st_mode & 07777;
  group_ = st.st_gid;
}

bool OpenFolder::ReadEntries(std::vector<FolderEntry>* entries) const {
  // Read straight through our own descriptor: a directory stream takes over
  // the descriptor it is given, and reading through a duplicate costs five
  // more system calls per folder. A folder just opened is read from its
  // start without being asked to go there.
  if (read_ && lseek(fd_, 0, SEEK_SET) != 0) return false;
  read_ = true;
  alignas(struct dirent64) char block[32768];
  for (;;) {
    ssize_t got = getdents64(fd_, block, sizeof block);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(block + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      int error = 0;
      bool linked = false;
      EntryKind kind = KindOf(fd_, name, entry->d_type, &error, &linked);
      entries->push_back(FolderEntry{name, kind, error, linked});
    }
  }
}

bool WalkStack::Contains(const OpenFolder& folder) const {
  for (const Id& id : ids_) {
    if (id.device == folder.device() && id.inode == folder.inode()) return true;
  }
  return false;
}

void WalkStack::Push(const OpenFolder& folder) {
  ids_.push_back(Id{folder.device(), folder.inode()});
}

void WalkStack::Pop() { ids_.pop_back(); }

}  // namespace quillmark
