#include "core/tree_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "core/copy_attributes.h"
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

// The kernel's ways of copying a file that a file system refused outright,
// by source device, so that they are not asked again for every file.
class KernelCopyWays {
 public:
  bool MayClone(dev_t device) const { return !Has(no_clone_, device); }
  bool MayCopyRange(dev_t device) const { return !Has(no_range_, device); }
  void NoClone(dev_t device) { no_clone_.push_back(device); }
  void NoCopyRange(dev_t device) { no_range_.push_back(device); }

 private:
  static bool Has(const std::vector<dev_t>& devices, dev_t device) {
    return std::find(devices.begin(), devices.end(), device) != devices.end();
  }
  std::vector<dev_t> no_clone_, no_range_;
};

// The file system (or the kernel) does not do this for these files: the
// next way is tried, and nothing is reported (ENOTSUP is EOPNOTSUPP here).
bool IsFallback(int error) {
  return error == EXDEV || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS ||
         error == ENOTTY || error == ETXTBSY || error == EBADF || error == EPERM;
}

// The same refusal would come for every file of that device.
bool IsRefusedForTheDevice(int error) {
  return error == EXDEV || error == EOPNOTSUPP || error == ENOSYS || error == ENOTTY;
}

// The copy cannot be written: no other way would do better.
bool IsWriteFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Largest piece asked of copy_file_range at once; it stops at the end anyway.
constexpr size_t kRangePiece = size_t{1} << 30;

enum class CopyResult { kCopied, kReadFailed, kWriteFailed };

// Copies `length` bytes from `offset` of `in` (to its end, with length -1)
// to the same place in `out`, leaving errno set on failure: inside the
// kernel where it can, else through one kCopyBlockSize buffer. Unbounded,
// it goes on until the end is reached, so that a file that grows or shrinks
// meanwhile ends up as a plain read would have found it. Without `ways`
// only the buffer is used.
CopyResult CopyStretch(int in, int out, off_t offset, off_t length, dev_t device,
                       KernelCopyWays* ways) {
  off_t at = offset;
  const auto left = [&](size_t most) {
    return length < 0 ? most : std::min(most, static_cast<size_t>(offset + length - at));
  };
  if (ways && ways->MayCopyRange(device)) {
    for (bool copied_any = false;;) {
      if (left(kRangePiece) == 0) return CopyResult::kCopied;
      loff_t in_at = at, out_at = at;
      const ssize_t copied = copy_file_range(in, &in_at, out, &out_at, left(kRangePiece), 0);
      // Some kernels and FUSE file systems copy nothing of a file that says
      // it has bytes, as if it ended at once: a read tells.
      if (copied == 0 && !copied_any) break;
      if (copied == 0) return CopyResult::kCopied;
      if (copied > 0) {
        copied_any = true;
        at += copied;
        continue;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (IsWriteFull(error)) return CopyResult::kWriteFailed;
      if (IsRefusedForTheDevice(error)) ways->NoCopyRange(device);
      // Any other failure: the read loop goes on from where the kernel
      // stopped and tells a failed read from a failed write.
      break;
    }
  }
  char block[kCopyBlockSize];
  for (;;) {
    if (left(sizeof block) == 0) return CopyResult::kCopied;
    ssize_t got = pread(in, block, left(sizeof block), at);
    if (got == 0) return CopyResult::kCopied;
    if (got < 0) {
      if (errno == EINTR) continue;
      return CopyResult::kReadFailed;
    }
    if (!WriteAll(out, block, static_cast<size_t>(got), &at)) return CopyResult::kWriteFailed;
  }
}

// Copies only the stretches of a sparse file that hold data, so that its
// copy takes no more room than it does; the holes stay holes.
CopyResult CopyAroundHoles(int in, int out, const struct stat& source, KernelCopyWays* ways) {
  off_t at = 0, written_to = 0;
  for (;;) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole from here on
    if (data < 0 && at == 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
      return CopyStretch(in, out, 0, -1, source.st_dev, ways);  // holes cannot be told
    }
    const off_t hole = data < 0 ? -1 : lseek(in, data, SEEK_HOLE);
    if (hole < 0) return CopyResult::kReadFailed;
    const CopyResult result = CopyStretch(in, out, data, hole - data, source.st_dev, ways);
    if (result != CopyResult::kCopied) return result;
    at = written_to = hole;
  }
  // A file that ends in a hole gets its size without its blocks.
  const off_t end = lseek(in, 0, SEEK_END);
  if (end < 0) return CopyResult::kReadFailed;
  if (end > written_to && ftruncate(out, end) != 0) return CopyResult::kWriteFailed;
  return CopyResult::kCopied;
}

// Copies the bytes of `in` to the new, empty `out`, leaving errno set on
// failure. A clone takes the file as it is at one moment, holes included;
// otherwise only a file with fewer blocks than its size can have holes, and
// only then are they looked for. Empty files (and the kernel's own files,
// which claim to be empty) are read.
CopyResult CopyBytes(int in, int out, const struct stat& source, KernelCopyWays* ways) {
  if (source.st_size > 0 && ways->MayClone(source.st_dev)) {
    if (ioctl(out, FICLONE, in) == 0) return CopyResult::kCopied;
    const int error = errno;
    if (IsWriteFull(error)) return CopyResult::kWriteFailed;
    if (IsRefusedForTheDevice(error)) ways->NoClone(source.st_dev);
    // A clone that failed part way may have left something behind.
    if (!IsFallback(error) && ftruncate(out, 0) != 0) return CopyResult::kWriteFailed;
    errno = error;
  }
  if (source.st_size > 0 && source.st_blocks * 512 < source.st_size) {
    return CopyAroundHoles(in, out, source, ways);
  }
  return CopyStretch(in, out, 0, -1, source.st_dev, source.st_size > 0 ? ways : nullptr);
}

// Opens the source without waiting: a FIFO put in the place of a listed
// file would otherwise block until some writer came. Another program's
// lease on the file makes that open fail at once; a regular file is then
// opened as a plain open would, waiting while the holder gives the lease
// up. What is not a regular file comes back as a path descriptor, which
// the caller's type check refuses.
int OpenSource(const Place& src) {
  const int fd = openat(src.folder_fd, src.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  ScopedFd path(openat(src.folder_fd, src.name.c_str(), O_PATH | O_CLOEXEC));
  struct stat source;
  if (path.get() < 0 || fstat(path.get(), &source) != 0) return -1;
  if (!S_ISREG(source.st_mode)) return path.release();
  // The very file looked at, whatever has taken its name since.
  const std::string reopen = "/proc/self/fd/" + std::to_string(path.get());
  return open(reopen.c_str(), O_RDONLY | O_CLOEXEC);
}

// What one run of the copy learns about the file systems and the user's
// groups as it goes.
struct CopyRun {
  KernelCopyWays ways;
  AccessKeeper access;
  const FileMadeFunction* file_made = nullptr;
};

// Copies one file into the folder `into` (null: one not open here), or with
// `make_copy` false only checks that it could be copied: the source opens,
// is a regular file and nothing is in its place in the copy.
bool CopyFileAt(const Place& src, const Place& dst, const OpenFolder* into, CopyFailures* failures,
                CopyRun* run, bool make_copy = true) {
  // The source is opened first so that nothing is created for a file that
  // cannot be read at all.
  ScopedFd in(OpenSource(src));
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
  if (!make_copy) {
    // What creating the copy would have run into.
    struct stat there;
    if (fstatat(dst.folder_fd, dst.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) errno = EEXIST;
    if (errno == ENOENT) return true;
    AddFailure(failures, "Cannot create file", dst);
    return false;
  }
  // O_NONBLOCK stays set: it changes nothing in how a regular file is read,
  // and clearing it would cost two system calls per file.
  // A new file with the default mode, limited to what the source allows, in
  // the source's group and with its ACL: a file the site keeps private stays
  // private in a folder made to be published; its owner may always read and
  // write it. Until its group and ACL are settled it is its owner's alone.
  // The copy gets a fresh time, never the source's. It goes into a folder
  // this command made, so anything already there (a link planted in the
  // meantime, say) is not ours to write through.
  const CopySource from{in.get(), source.st_dev, source.st_mode & 0777, source.st_gid};
  AccessPlan access = run->access.Plan(from, CopyKind::kFile, into);
  ScopedFd out(openat(dst.folder_fd, dst.name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, access.create_mode));
  if (out.get() < 0) {
    AddFailure(failures, "Cannot create file", dst);
    return false;
  }
  if (access.settle) {
    if (const int error = run->access.Settle(from, &access, out.get()); error != 0) {
      errno = error;
      AddFailure(failures, "Cannot set the access of file", dst);
      return false;
    }
  }
  if (run->file_made && *run->file_made) {
    const int error = (*run->file_made)(src.folder_fd, src.name, in.get(), out.get(),
                                        /*through_link=*/true);
    if (error != 0) {
      errno = error;
      AddFailure(failures, "Cannot set the access of file", dst);
      return false;
    }
  }
  switch (CopyBytes(in.get(), out.get(), source, &run->ways)) {
    case CopyResult::kCopied:
      break;
    case CopyResult::kReadFailed:
      AddFailure(failures, "Cannot read file", src);
      return false;
    case CopyResult::kWriteFailed:
      AddFailure(failures, "Cannot write file", dst);
      return false;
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
  TreeCopy(const PumpEventsFunction& pump, CopyFailures* failures, FilesToLeaveOut* leave_out,
           const FolderMadeFunction* folder_made, const FileMadeFunction* file_made)
      : pump_(pump), failures_(failures), leave_out_(leave_out), folder_made_(folder_made) {
    run_.file_made = file_made;
  }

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
          CopyFile(from, to, dst);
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
  void CopyFile(const Place& from, const Place& to, const OpenFolder& into) {
    if (leave_out_ == nullptr) {
      CopyFileAt(from, to, &into, failures_, &run_);
      return;
    }
    const size_t folder_length = relative_.size();
    relative_ += to.name;
    if (!leave_out_->Listed(relative_)) {
      CopyFileAt(from, to, &into, failures_, &run_);
    } else if (CopyFileAt(from, to, &into, failures_, &run_, /*make_copy=*/false)) {
      leave_out_->MarkLeftOut(relative_);
    }
    relative_.resize(folder_length);
  }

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
    // withholds (its write bits stay the default), its source's group and
    // ACL, and is its owner's alone until those are settled.
    const CopySource from{sub_src.fd(), sub_src.device(), sub_src.permissions(), sub_src.group()};
    AccessPlan access = run_.access.Plan(from, CopyKind::kFolder, &dst);
    if (mkdirat(dst.fd(), name.c_str(), access.create_mode) != 0) {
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
    if (access.settle) {
      // What is made in it takes its group from what it is now.
      int error = run_.access.Settle(from, &access, sub_dst.fd());
      if (error == 0 && !sub_dst.Refresh()) error = errno;
      if (error != 0) {
        errno = error;
        AddFailure(failures_, "Cannot set the access of folder", Place{dst.fd(), name, &dst_path});
      }
    }
    const size_t folder_length = relative_.size();
    relative_ += name;
    if (folder_made_ && *folder_made_) {
      if (const int error =
              (*folder_made_)(sub_src.fd(), sub_dst.fd(), relative_, /*through_link=*/true);
          error != 0) {
        errno = error;
        AddFailure(failures_, "Cannot look at folder", Place{dst.fd(), name, &dst_path});
      }
    }
    relative_ += '/';
    const bool go_on =
        CopyFolder(sub_src, JoinPath(src_path, name), sub_dst, JoinPath(dst_path, name));
    relative_.resize(folder_length);
    return go_on;
  }

  using FolderId = std::pair<dev_t, ino_t>;

  const PumpEventsFunction& pump_;
  CopyFailures* failures_;
  FilesToLeaveOut* leave_out_;
  const FolderMadeFunction* folder_made_;
  CopyRun run_;
  WalkStack walk_;
  std::set<FolderId> made_;  // the copy's own folders
  std::string relative_;     // the current folder below the top, with a final "/"
};

}  // namespace

FilesToLeaveOut::FilesToLeaveOut(const std::vector<std::string>& paths) : paths_(paths) {
  left_out_.reserve(paths.size());
  for (const std::string& path : paths) left_out_.emplace(path, false);
}

void FilesToLeaveOut::MarkLeftOut(std::string_view path) {
  auto found = left_out_.find(path);
  if (found != left_out_.end()) found->second = true;
}

std::vector<std::string_view> FilesToLeaveOut::LeftOut() const {
  std::vector<std::string_view> paths;
  for (const std::string& path : paths_) {
    auto found = left_out_.find(path);
    if (found != left_out_.end() && found->second) paths.push_back(path);
  }
  return paths;
}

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
                    const PumpEventsFunction& pump, CopyFailures* failures,
                    FilesToLeaveOut* leave_out, const FolderMadeFunction* folder_made,
                    const FileMadeFunction* file_made) {
  OpenFolder top_src;
  if (!top_src.Open(nullptr, src)) {
    int error = errno;
    failures->Add("Cannot read folder", src, error);
    return;
  }
  // A folder copied into itself: every file would collide with itself.
  if (top_src.device() == dst.device() && top_src.inode() == dst.inode()) return;
  TreeCopy copy(pump, failures, leave_out, folder_made, file_made);
  copy.KeepOut(dst);
  copy.CopyFolder(top_src, src, dst, dst_path);
}

bool CopyFileBelow(const std::string& src, const OpenFolder& dst, const std::string& dst_path,
                   const std::string& relative_path, CopyFailures* failures,
                   const FileMadeFunction* file_made) {
  OpenFolder src_folder, dst_folder;
  if (!src_folder.Open(nullptr, src)) {
    int error = errno;
    failures->Add("Cannot read folder", src, error);
    return false;
  }
  std::string src_folder_path = src, dst_folder_path = dst_path;
  const OpenFolder* dst_at = &dst;
  size_t start = 0;
  for (size_t slash; (slash = relative_path.find('/', start)) != std::string::npos;
       start = slash + 1) {
    const std::string name = relative_path.substr(start, slash - start);
    OpenFolder src_next, dst_next;
    if (!src_next.Open(&src_folder, name)) {
      AddFailure(failures, "Cannot read folder", Place{src_folder.fd(), name, &src_folder_path});
      return false;
    }
    if (!dst_next.Open(dst_at, name, /*follow_link=*/false)) {
      AddFailure(failures, "Cannot open folder", Place{dst_at->fd(), name, &dst_folder_path});
      return false;
    }
    src_folder = std::move(src_next);
    dst_folder = std::move(dst_next);
    dst_at = &dst_folder;
    src_folder_path = JoinPath(src_folder_path, name);
    dst_folder_path = JoinPath(dst_folder_path, name);
  }
  const std::string name = relative_path.substr(start);
  CopyRun run;
  run.file_made = file_made;
  return CopyFileAt(Place{src_folder.fd(), name, &src_folder_path},
                    Place{dst_at->fd(), name, &dst_folder_path}, dst_at, failures, &run);
}

bool CopyOneFile(const std::string& src, const std::string& dst, CopyFailures* failures) {
  if (src == dst) return false;  // a file onto itself: nothing to do
  CopyRun run;
  return CopyFileAt(Place{AT_FDCWD, src, nullptr}, Place{AT_FDCWD, dst, nullptr}, nullptr, failures,
                    &run);
}

}  // namespace quillmark
