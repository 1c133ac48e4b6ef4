#include "core/tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "core/file_writer.h"
#include "core/folder_reader.h"

namespace quillmark {

void CopyFailures::Add(const std::string& what, const std::string& path, int errno_value) {
  if (count++ == 0) {
    first_what = what;
    first_path = path;
    first_errno = errno_value;
  }
}

namespace {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A name inside an open folder. System calls only ever see the name, so no
// path length limit applies; the full path text is put together only when a
// failure has to be reported.
struct Place {
  int folder_fd;  // AT_FDCWD when `name` is a whole path
  const std::string& name;
  const std::string* folder_path;  // null when `name` is a whole path

  std::string PathText() const { return folder_path ? JoinPath(*folder_path, name) : name; }
};

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void AddFailure(CopyFailures* failures, const char* what, const Place& place) {
  int error = errno;  // building the path text must not change the reason
  failures->Add(what, place.PathText(), error);
}

bool CopyFileAt(const Place& src, const Place& dst, CopyFailures* failures) {
  // The source is opened first so that nothing is created for a file that
  // cannot be read at all. It is opened without waiting: a FIFO put in the
  // place of a listed file would otherwise block until some writer came.
  ScopedFd in(openat(src.folder_fd, src.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) {
    AddFailure(failures, "Cannot open file", src);
    return false;
  }
  struct stat source;
  if (fstat(in.get(), &source) != 0) {
    AddFailure(failures, "Cannot read file", src);
    return false;
  }
  if (!S_ISREG(source.st_mode)) {
    errno = EINVAL;
    AddFailure(failures, "Not a regular file", src);
    return false;
  }
  // O_NONBLOCK stays set: it changes nothing in how a regular file is read,
  // and clearing it would cost two system calls per file.
  // A new file with the default mode, limited to what the source allows: a
  // file the site keeps private stays private in a folder made to be
  // published. The copy gets a fresh time, never the source's. It goes into
  // a folder this command made, so anything already there (a link planted
  // in the meantime, say) is not ours to write through.
  ScopedFd out(openat(dst.folder_fd, dst.name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666 & source.st_mode));
  if (out.get() < 0) {
    AddFailure(failures, "Cannot create file", dst);
    return false;
  }
  char block[kCopyBlockSize];
  for (;;) {
    ssize_t got = read(in.get(), block, sizeof block);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      AddFailure(failures, "Cannot read file", src);
      return false;
    }
    if (!WriteAll(out.get(), block, static_cast<size_t>(got))) {
      AddFailure(failures, "Cannot write file", dst);
      return false;
    }
  }
  // A full disk or a network file system may only report at close.
  if (close(out.release()) != 0) {
    AddFailure(failures, "Cannot write file", dst);
    return false;
  }
  return true;
}

class TreeCopy {
 public:
  TreeCopy(const PumpEventsFunction& pump, CopyFailures* failures)
      : pump_(pump), failures_(failures) {}

  // The copy itself is never entered as a source, even when the site holds
  // a link to it or into it: it would be copied into itself without end.
  void KeepOut(const OpenFolder& folder) {
    made_.insert(FolderId{folder.device(), folder.inode()});
  }

  // Returns false when the copy has to stop.
  bool CopyFolder(const OpenFolder& src, const std::string& src_path, const OpenFolder& dst,
                  const std::string& dst_path) {
    std::vector<FolderEntry> entries;
    if (!src.ReadEntries(&entries)) {
      // What was read before the failure is still copied.
      int error = errno;
      failures_->Add("Cannot read folder", src_path, error);
    }
    walk_.Push(src);
    bool go_on = true;
    for (const FolderEntry& entry : entries) {
      if (!pump_()) {
        failures_->stopped = true;
        go_on = false;
        break;
      }
      const Place from{src.fd(), entry.name, &src_path};
      const Place to{dst.fd(), entry.name, &dst_path};
      switch (entry.kind) {
        case EntryKind::kFile:
          CopyFileAt(from, to, failures_);
          break;
        case EntryKind::kFolder:
          go_on = CopySubfolder(src, src_path, dst, dst_path, entry.name);
          break;
        case EntryKind::kSpecial:
          // A device, FIFO or socket has no content to copy, and reading one
          // could block; the site is copied without it, which the user is
          // told about rather than left to find out.
          errno = EINVAL;
          AddFailure(failures_, "Not a regular file", from);
          break;
        case EntryKind::kMissing:
          // A dangling link: there is nothing to copy.
          break;
        case EntryKind::kUnreadable:
          errno = entry.error;
          AddFailure(failures_, "Cannot read file", from);
          break;
      }
      if (!go_on) break;
    }
    walk_.Pop();
    return go_on;
  }

 private:
  bool CopySubfolder(const OpenFolder& src, const std::string& src_path, const OpenFolder& dst,
                     const std::string& dst_path, const std::string& name) {
    OpenFolder sub_src;
    if (!sub_src.Open(&src, name)) {
      AddFailure(failures_, "Cannot read folder", Place{src.fd(), name, &src_path});
      return true;
    }
    // A link back up the walk, or into a folder of the copy (one that did
    // not exist yet when the site was looked at).
    if (walk_.Contains(sub_src) || made_.count(FolderId{sub_src.device(), sub_src.inode()}) != 0) {
      return true;
    }
    // mkdir never reuses what is there: a name already taken is a failure,
    // and the folder's contents are not tried one by one. The new folder
    // has the default mode without the read and search bits its source
    // withholds; its write bits stay the default.
    if (mkdirat(dst.fd(), name.c_str(), CopiedFolderMode(sub_src.permissions())) != 0) {
      AddFailure(failures_, "Cannot create folder", Place{dst.fd(), name, &dst_path});
      return true;
    }
    // Whatever may have taken the new folder's place since, a link is not
    // followed.
    OpenFolder sub_dst;
    if (!sub_dst.Open(&dst, name, /*follow_link=*/false)) {
      AddFailure(failures_, "Cannot open folder", Place{dst.fd(), name, &dst_path});
      return true;
    }
    KeepOut(sub_dst);
    return CopyFolder(sub_src, JoinPath(src_path, name), sub_dst, JoinPath(dst_path, name));
  }

  using FolderId = std::pair<dev_t, ino_t>;

  const PumpEventsFunction& pump_;
  CopyFailures* failures_;
  WalkStack walk_;
  std::set<FolderId> made_;  // the copy's own folders
};

}  // namespace

mode_t CopiedFolderMode(mode_t source_permissions) { return 0777 & (source_permissions | 0222); }

void CopyFolderTree(const std::string& src, const std::string& dst, const PumpEventsFunction& pump,
                    CopyFailures* failures) {
  OpenFolder top_dst;
  if (!top_dst.Open(nullptr, dst, /*follow_link=*/false)) {
    int error = errno;
    failures->Add("Cannot open folder", dst, error);
    return;
  }
  CopyFolderTree(src, top_dst, dst, pump, failures);
}

void CopyFolderTree(const std::string& src, const OpenFolder& dst, const std::string& dst_path,
                    const PumpEventsFunction& pump, CopyFailures* failures) {
  OpenFolder top_src;
  if (!top_src.Open(nullptr, src)) {
    int error = errno;
    failures->Add("Cannot read folder", src, error);
    return;
  }
  // A folder copied into itself: every file would collide with itself.
  if (top_src.device() == dst.device() && top_src.inode() == dst.inode()) return;
  TreeCopy copy(pump, failures);
  copy.KeepOut(dst);
  copy.CopyFolder(top_src, src, dst, dst_path);
}

bool CopyOneFile(const std::string& src, const std::string& dst, CopyFailures* failures) {
  if (src == dst) return false;  // a file onto itself: nothing to do
  return CopyFileAt(Place{AT_FDCWD, src, nullptr}, Place{AT_FDCWD, dst, nullptr}, failures);
}

}  // namespace quillmark
