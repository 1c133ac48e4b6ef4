#include "core/tree_copy.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/copy_attributes.h"
#include "core/copy_workers.h"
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
// meanwhile ends up as a plain read would have found it; only when the
// kernel copies the whole file of `opened_size` bytes (its size when it was
// opened) at once is the copy the file as it was then, and its end not
// asked for again. Without `ways` only the buffer is used.
CopyResult CopyStretch(int in, int out, off_t offset, off_t length, dev_t device,
                       KernelCopyWays* ways, off_t opened_size = 0) {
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
        if (!copied_any && length < 0 && offset == 0 && opened_size > 0 && copied == opened_size) {
          return CopyResult::kCopied;
        }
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
  return CopyStretch(in, out, 0, -1, source.st_dev, source.st_size > 0 ? ways : nullptr,
                     source.st_size);
}

// Opens the source without waiting: a FIFO put in the place of a listed
// file would otherwise block until some writer came. Another program's
// lease on the file makes that open fail at once; a regular file is then
// opened as a plain open would, waiting while the holder gives the lease
// up. What is not a regular file comes back as a path descriptor, which
// the caller's type check refuses. A source the folder named as a file of
// its own (`named`) is opened without following a link, so that it is
// known to be that very file; one that has become a link since is then
// followed, as every link is. `through_link` tells which it was.
int OpenSource(const Place& src, bool named, bool* through_link) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  *through_link = !named;
  int fd = openat(src.folder_fd, src.name.c_str(), kFlags | (named ? O_NOFOLLOW : 0));
  if (fd < 0 && named && errno == ELOOP) {
    *through_link = true;
    fd = openat(src.folder_fd, src.name.c_str(), kFlags);
  }
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  ScopedFd path(openat(src.folder_fd, src.name.c_str(),
                       O_PATH | O_CLOEXEC | (*through_link ? 0 : O_NOFOLLOW)));
  struct stat source;
  if (path.get() < 0 || fstat(path.get(), &source) != 0) return -1;
  if (!S_ISREG(source.st_mode)) return path.release();
  // The very file looked at, whatever has taken its name since.
  const std::string reopen = "/proc/self/fd/" + std::to_string(path.get());
  return open(reopen.c_str(), O_RDONLY | O_CLOEXEC);
}

// Whether a file may be read can be told from its mode and owner on the
// file systems that keep the standard rules, local ones; elsewhere (network
// and FUSE file systems, whose servers decide) the system is asked.
bool KeepsStandardAccessRules(int folder_fd) {
  struct statfs system;
  if (fstatfs(folder_fd, &system) != 0) return false;
  switch (static_cast<unsigned long>(system.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether this process may read every file whatever its mode, as root does.
bool ReadsEveryFile() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  constexpr uint32_t kReadAny = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  return (data[0].effective & kReadAny) != 0;
}

// Who is asking to read, and where the answer can be told without asking.
struct Reader {
  uid_t euid;
  bool reads_every_file;
  std::vector<std::pair<dev_t, bool>> standard_devices;  // what each device's file system keeps

  bool Standard(dev_t device, int folder_fd) {
    for (const auto& [known, standard] : standard_devices) {
      if (known == device) return standard;
    }
    const bool standard = KeepsStandardAccessRules(folder_fd);
    standard_devices.emplace_back(device, standard);
    return standard;
  }
};

// What one run of the copy (or one of its workers) learns about the file
// systems and the user's groups as it goes.
struct CopyRun {
  KernelCopyWays ways;
  AccessKeeper access;
  Reader reader{geteuid(), false, {}};
  const FileMadeFunction* file_made = nullptr;
};

// Copies one file into the folder `into` (null: one not open here). A
// source the folder named as a file of its own (`named`) is known to be
// that file when it opens so.
bool CopyFileAt(const Place& src, const Place& dst, const OpenFolder* into, CopyFailures* failures,
                CopyRun* run, bool named = false) {
  // The source is opened first so that nothing is created for a file that
  // cannot be read at all.
  bool through_link = true;
  ScopedFd in(OpenSource(src, named, &through_link));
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
    const int error = (*run->file_made)(src.folder_fd, src.name, in.get(), out.get(), through_link);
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

// A file the copy leaves out is still looked at as copying it would: one
// that is no regular file (any more), or that the user may not read, is a
// failure of the copy. Where the file system keeps the standard rules, its
// owner's bits decide for its owner whatever an access list says, and a
// process that may read every file reads it: one look tells both. Anyone
// else asks the system. (Whether something is in its place in the copy is
// asked once per folder.)
bool CheckLeftOutFile(const Place& src, dev_t folder_device, Reader* reader,
                      CopyFailures* failures) {
  struct stat source;
  if (fstatat(src.folder_fd, src.name.c_str(), &source, 0) != 0) {
    AddFailure(failures, "Cannot open file", src);
    return false;
  }
  if (!S_ISREG(source.st_mode)) {
    errno = EINVAL;
    AddFailure(failures, "Not a regular file", src);
    return false;
  }
  const bool told =
      source.st_dev == folder_device && reader->Standard(folder_device, src.folder_fd);
  if (told && reader->reads_every_file) return true;
  if (told && reader->euid != 0 && source.st_uid == reader->euid) {
    if ((source.st_mode & S_IRUSR) != 0) return true;
    errno = EACCES;
  } else if (faccessat(src.folder_fd, src.name.c_str(), R_OK, AT_EACCESS) == 0) {
    return true;
  }
  AddFailure(failures, "Cannot open file", src);
  return false;
}

// Failures met by the walk and by the workers, each with the place of its
// entry in walk order: the first one kept is the first in walk order, not
// the one some worker happened to meet first.
class OrderedFailures {
 public:
  void Add(uint64_t order, const CopyFailures& found) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (all_.count == 0 || order < first_order_) {
      all_.first_what = found.first_what;
      all_.first_path = found.first_path;
      all_.first_errno = found.first_errno;
      first_order_ = order;
    }
    all_.count += found.count;
  }

  // Called once every worker is done.
  void AddTo(CopyFailures* failures) const {
    if (!all_.Any()) return;
    failures->Add(all_.first_what, all_.first_path, all_.first_errno);
    failures->count += all_.count - 1;
  }

 private:
  std::mutex mutex_;
  CopyFailures all_;
  uint64_t first_order_ = 0;
};

// A folder of the site and its copy, open for as long as the walk or a
// worker still copies files between them.
struct FolderPair {
  OpenFolder src;
  OpenFolder dst_made;    // the copy's folder, when the walk made it
  const OpenFolder* dst;  // `dst_made`, or the folder the caller gave
  std::string src_path, dst_path;
};

struct FileToCopy {
  std::string name;
  uint64_t order;  // its place in walk order
  bool named;      // the folder named it as a file of its own, not a link
};

// Files of one folder, copied in their order by one worker.
struct FileBatch {
  std::shared_ptr<const FolderPair> folders;
  std::vector<FileToCopy> files;
};

// Work for a worker: whatever thread runs it, it touches only its own
// `run` and the files named in `batch`.
void CopyFiles(const FileBatch& batch, CopyRun* run, OrderedFailures* failures) {
  const FolderPair& folders = *batch.folders;
  for (const FileToCopy& file : batch.files) {
    CopyFailures found;
    const Place from{folders.src.fd(), file.name, &folders.src_path};
    const Place to{folders.dst->fd(), file.name, &folders.dst_path};
    CopyFileAt(from, to, folders.dst, &found, run, file.named);
    if (found.Any()) failures->Add(file.order, found);
  }
}

// A file of a folder that is not copied, with its path below the copied
// folder, and its place in walk order.
struct LeftOutFile {
  std::string relative_path;
  size_t name_at;  // where its name starts in `relative_path`
  uint64_t order;
};

// The files of one folder that are not copied.
struct LeftOutBatch {
  std::shared_ptr<const FolderPair> folders;
  std::vector<LeftOutFile> files;
};

// Copying a file fails where something is already in its place, which in a
// folder the copy made only another program can have put there: the copy's
// folder is read once, after the walk passed all its files, and a file left
// out whose name is taken there is such a failure (the name is then deleted
// with the checked files). The rest, each readable, are left out.
void CheckLeftOutFiles(const LeftOutBatch& batch, Reader* reader, FilesToLeaveOut* leave_out,
                       OrderedFailures* failures) {
  const FolderPair& folders = *batch.folders;
  std::vector<const LeftOutFile*> readable;
  for (const LeftOutFile& file : batch.files) {
    const std::string name = file.relative_path.substr(file.name_at);
    CopyFailures found;
    if (CheckLeftOutFile(Place{folders.src.fd(), name, &folders.src_path}, folders.src.device(),
                         reader, &found)) {
      readable.push_back(&file);
    } else {
      failures->Add(file.order, found);
    }
  }
  if (readable.empty()) return;
  const OpenFolder& copy = *folders.dst;
  std::vector<FolderEntry> there;
  // A name or two are looked at by name; more cost more than one reading.
  if (readable.size() <= 2 || !copy.ReadEntries(&there)) {
    there.clear();
    for (const LeftOutFile* file : readable) {
      struct stat st;
      const std::string name = file->relative_path.substr(file->name_at);
      if (fstatat(copy.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        there.push_back(FolderEntry{name, EntryKind::kFile});
      }
    }
  }
  std::unordered_set<std::string_view> taken;
  taken.reserve(there.size());
  for (const FolderEntry& entry : there) taken.insert(entry.name);
  for (const LeftOutFile* file : readable) {
    const std::string_view name = std::string_view(file->relative_path).substr(file->name_at);
    if (taken.count(name) == 0) {
      leave_out->MarkLeftOut(file->relative_path);
      continue;
    }
    CopyFailures found;
    errno = EEXIST;
    const std::string name_text(name);
    AddFailure(&found, "Cannot create file", Place{copy.fd(), name_text, &folders.dst_path});
    failures->Add(file->order, found);
  }
}

// Files handed to a worker at once, and how many may wait for a copy while
// the walk goes on: a file the walk passed is soon copied, and the wait for
// the last ones at the end (without a pump) is short. Past the limit the
// walk waits until half of them are done, not after every batch.
constexpr size_t kBatchFiles = 16;
constexpr size_t kFilesAhead = 64;
// What a task weighs: a file copied takes about eight system calls, a file
// left out one, and its folder's copy is read once more.
constexpr size_t kCopiedWeight = 8;
constexpr size_t kLeftOutWeight = 1;
constexpr size_t kWorkAhead = kFilesAhead * kCopiedWeight;
// At most this many tasks wait, each holding its folders open.
constexpr size_t kTasksAhead = 32;
// How long the window may go without the pump while the walk waits.
constexpr std::chrono::milliseconds kPumpEvery(20);

// The walk runs on the caller's thread, which reads the site's folders,
// makes the copy's folders and calls the pump; the files' own copies run on
// a few workers.
class TreeCopy {
 public:
  TreeCopy(const PumpEventsFunction& pump, CopyFailures* failures, FilesToLeaveOut* leave_out,
           const FolderMadeFunction* folder_made, const FileMadeFunction* file_made)
      : pump_(pump),
        caller_failures_(failures),
        leave_out_(leave_out),
        folder_made_(folder_made),
        workers_(CopyWorkers::UsefulCount()),
        runs_(static_cast<size_t>(workers_.Count())) {
    // Read once here: its fallback, without /proc, sets and restores the
    // mask, which must not happen while other threads make files.
    const mode_t mask = CurrentUmask();
    walk_access_.KnowUmask(mask);
    const bool reads_every_file = ReadsEveryFile();
    for (CopyRun& run : runs_) {
      run.file_made = file_made;
      run.access.KnowUmask(mask);
      run.reader.reads_every_file = reads_every_file;
    }
  }

  // Work not started is dropped; the workers finish what they are doing
  // before anything they use goes.
  ~TreeCopy() {
    workers_.DropQueued();
    while (!workers_.WaitUntilAtMost(0, std::chrono::hours(1))) {
    }
  }

  // Waits for the workers, with the window kept live, then reports what
  // went wrong, first in walk order. A stop meanwhile drops what no worker
  // started.
  void Finish() {
    while (!workers_.WaitUntilAtMost(0, kPumpEvery)) {
      if (!Pump()) {
        while (!workers_.WaitUntilAtMost(0, std::chrono::hours(1))) {
        }
        break;
      }
    }
    workers_.RethrowFirstException();
    failures_.AddTo(caller_failures_);
  }

  // Calls the pump; when it says the program is closing, the copy stops
  // where it is, and work handed over but not started is dropped.
  bool Pump() {
    if (stopped_) return false;
    if (pump_()) return true;
    stopped_ = true;
    caller_failures_->stopped = true;
    workers_.DropQueued();
    return false;
  }

  // The copy itself is never entered as a source, even when the site holds
  // a link to it or into it: it would be copied into itself without end.
  void KeepOut(const OpenFolder& folder) {
    made_.insert(FolderId{folder.device(), folder.inode()});
  }

  // Returns false when the copy has to stop.
  bool CopyFolder(const std::shared_ptr<const FolderPair>& folders) {
    const OpenFolder& src = folders->src;
    std::vector<FolderEntry> entries;
    if (!src.ReadEntries(&entries)) {
      // What was read before the failure is still copied.
      Fail(next_order_++, "Cannot read folder", Place{AT_FDCWD, folders->src_path, nullptr});
    }
    walk_.Push(src);
    FileBatch batch{folders, {}};
    LeftOutBatch left_out{folders, {}};
    bool go_on = true;
    for (FolderEntry& entry : entries) {
      if (!Pump()) {
        go_on = false;
        break;
      }
      const uint64_t order = next_order_++;
      const Place from{src.fd(), entry.name, &folders->src_path};
      switch (entry.kind) {
        case EntryKind::kFile:
          if (LeaveOut(from, order, &left_out.files)) break;
          batch.files.push_back(FileToCopy{std::move(entry.name), order, !entry.linked});
          if (batch.files.size() == kBatchFiles) HandOver(&batch);
          break;
        case EntryKind::kFolder:
          HandOver(&batch);
          go_on = CopySubfolder(*folders, entry, order);
          break;
        case EntryKind::kSpecial:
          // A device, FIFO or socket has no content to copy, and reading one
          // could block; the site is copied without it, which the user is
          // told about rather than left to find out.
          errno = EINVAL;
          Fail(order, "Not a regular file", from);
          break;
        case EntryKind::kMissing:
          // A dangling link: there is nothing to copy.
          break;
        case EntryKind::kUnreadable:
          errno = entry.error;
          Fail(order, "Cannot read file", from);
          break;
      }
      if (!go_on) break;
    }
    // The files passed before a stop are still copied.
    HandOver(&batch);
    HandOver(&left_out);
    walk_.Pop();
    return go_on;
  }

 private:
  // Records a failure with errno's reason, as AddFailure does.
  void Fail(uint64_t order, const char* what, const Place& place) {
    CopyFailures one;
    AddFailure(&one, what, place);
    failures_.Add(order, one);
  }

  // Whether the file is one not to copy; such a file is added to
  // `left_out`, to be looked at on a worker.
  bool LeaveOut(const Place& from, uint64_t order, std::vector<LeftOutFile>* left_out) {
    if (leave_out_ == nullptr) return false;
    const size_t folder_length = relative_.size();
    relative_ += from.name;
    const bool listed = leave_out_->Listed(relative_);
    if (listed) left_out->push_back(LeftOutFile{relative_, folder_length, order});
    relative_.resize(folder_length);
    return listed;
  }

  void HandOver(FileBatch* batch) {
    if (batch->files.empty()) return;
    const size_t count = batch->files.size();
    Submit([this, files = FileBatch{batch->folders, std::move(batch->files)}](
               int worker) { CopyFiles(files, &runs_[static_cast<size_t>(worker)], &failures_); },
           count * kCopiedWeight);
    batch->files.clear();
  }

  // The files of one folder that are not copied, looked at together, once
  // the walk has passed them all.
  void HandOver(LeftOutBatch* batch) {
    if (batch->files.empty()) return;
    const size_t count = batch->files.size();
    Submit(
        [this, files = std::move(*batch)](int worker) {
          CheckLeftOutFiles(files, &runs_[static_cast<size_t>(worker)].reader, leave_out_,
                            &failures_);
        },
        count * kLeftOutWeight + 2);
  }

  // Hands work over, then, past the limit, waits until half of it is done,
  // with the window kept live meanwhile. Each task counts as at least a
  // share of the limit, so that few folders are held open by waiting work.
  void Submit(CopyWorkers::Task task, size_t weight) {
    if (stopped_) return;
    weight = std::max(weight, kWorkAhead / kTasksAhead);
    workers_.Submit(std::move(task), weight);
    work_ahead_ += weight;
    if (work_ahead_ <= kWorkAhead) return;
    while (!workers_.WaitUntilAtMost(kWorkAhead / 2, kPumpEvery)) {
      if (!Pump()) return;
    }
    work_ahead_ = kWorkAhead / 2;  // at most
  }

  bool CopySubfolder(const FolderPair& parent, const FolderEntry& entry, uint64_t order) {
    const std::string& name = entry.name;
    auto sub = std::make_shared<FolderPair>();
    const Place from{parent.src.fd(), name, &parent.src_path};
    const Place to{parent.dst->fd(), name, &parent.dst_path};
    // A folder the parent names as its own is opened without following a
    // link, so that it is known to lie where its parent does; one that has
    // become a link since is followed, as every link is.
    bool through_link = entry.linked;
    if (!sub->src.Open(&parent.src, name, /*follow_link=*/through_link)) {
      // A link met where a folder was asked for without following one is
      // "not a folder".
      if (through_link || (errno != ENOTDIR && errno != ELOOP)) {
        Fail(order, "Cannot read folder", from);
        return true;
      }
      through_link = true;
      if (!sub->src.Open(&parent.src, name)) {
        Fail(order, "Cannot read folder", from);
        return true;
      }
    }
    const OpenFolder& sub_src = sub->src;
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
    const CopySource source{sub_src.fd(), sub_src.device(), sub_src.permissions(), sub_src.group()};
    AccessPlan access = walk_access_.Plan(source, CopyKind::kFolder, parent.dst);
    if (mkdirat(parent.dst->fd(), name.c_str(), access.create_mode) != 0) {
      Fail(order, "Cannot create folder", to);
      return true;
    }
    // Whatever may have taken the new folder's place since, a link is not
    // followed.
    OpenFolder& sub_dst = sub->dst_made;
    if (!sub_dst.Open(parent.dst, name, /*follow_link=*/false)) {
      Fail(order, "Cannot open folder", to);
      return true;
    }
    sub->dst = &sub_dst;
    KeepOut(sub_dst);
    if (access.settle) {
      // What is made in it takes its group from what it is now.
      int error = walk_access_.Settle(source, &access, sub_dst.fd());
      if (error == 0 && !sub_dst.Refresh()) error = errno;
      if (error != 0) {
        errno = error;
        Fail(order, "Cannot set the access of folder", to);
      }
    }
    const size_t folder_length = relative_.size();
    relative_ += name;
    if (folder_made_ && *folder_made_) {
      if (const int error = (*folder_made_)(sub_src.fd(), sub_dst.fd(), relative_, through_link);
          error != 0) {
        errno = error;
        Fail(order, "Cannot look at folder", to);
      }
    }
    relative_ += '/';
    sub->src_path = JoinPath(parent.src_path, name);
    sub->dst_path = JoinPath(parent.dst_path, name);
    const bool go_on = CopyFolder(sub);
    relative_.resize(folder_length);
    return go_on;
  }

  using FolderId = std::pair<dev_t, ino_t>;

  const PumpEventsFunction& pump_;
  CopyFailures* caller_failures_;
  FilesToLeaveOut* leave_out_;
  const FolderMadeFunction* folder_made_;
  OrderedFailures failures_;
  uint64_t next_order_ = 0;
  bool stopped_ = false;      // the pump said the program is closing
  size_t work_ahead_ = 0;     // the weight handed over since the walk last waited, or less
  AccessKeeper walk_access_;  // the folders'
  WalkStack walk_;
  std::set<FolderId> made_;  // the copy's own folders
  std::string relative_;     // the current folder below the top, with a final "/"
  CopyWorkers workers_;
  std::vector<CopyRun> runs_;  // one per worker
};

}  // namespace

FilesToLeaveOut::FilesToLeaveOut(const std::vector<std::string>& paths)
    : paths_(paths), first_(paths.size()), left_out_(paths.size(), 0) {
  size_t size = 16;
  while (size < 2 * paths.size()) size *= 2;
  slots_.assign(size, kNone);
  const size_t mask = size - 1;
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t at = std::hash<std::string_view>()(paths[i]) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kNone) {
        slots_[at] = static_cast<uint32_t>(i);
        first_[i] = static_cast<uint32_t>(i);
        break;
      }
      if (paths[slots_[at]] == paths[i]) {
        first_[i] = slots_[at];
        break;
      }
    }
  }
}

uint32_t FilesToLeaveOut::Find(std::string_view path) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>()(path) & mask;; at = (at + 1) & mask) {
    if (slots_[at] == kNone || paths_[slots_[at]] == path) return slots_[at];
  }
}

void FilesToLeaveOut::MarkLeftOut(std::string_view path) {
  // Each path has its own byte: marks of different paths never meet.
  if (const uint32_t at = Find(path); at != kNone) left_out_[at] = 1;
}

std::vector<std::string_view> FilesToLeaveOut::LeftOut() const {
  std::vector<std::string_view> paths;
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (left_out_[first_[i]] != 0) paths.push_back(paths_[i]);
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
  CopyFolderTree(std::move(top_src), src, dst, dst_path, pump, failures, leave_out, folder_made,
                 file_made);
}

void CopyFolderTree(OpenFolder src, const std::string& src_path, const OpenFolder& dst,
                    const std::string& dst_path, const PumpEventsFunction& pump,
                    CopyFailures* failures, FilesToLeaveOut* leave_out,
                    const FolderMadeFunction* folder_made, const FileMadeFunction* file_made) {
  // A folder copied into itself: every file would collide with itself.
  if (src.device() == dst.device() && src.inode() == dst.inode()) return;
  auto top = std::make_shared<FolderPair>();
  top->src = std::move(src);
  top->dst = &dst;
  top->src_path = src_path;
  top->dst_path = dst_path;
  TreeCopy copy(pump, failures, leave_out, folder_made, file_made);
  copy.KeepOut(dst);
  copy.CopyFolder(top);
  copy.Finish();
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
