/*
 * Defines mkdirat, open, openat, ioctl, copy_file_range and fsetxattr for the test program, where
 * they take the place of the C library's functions and forward to them through pointers found with
 * dlsym. The setters fill two one-shot hooks and one set of faults and counts, which the
 * replacements consult around the real call. That state is static and outlives a test, so it has
 * to be armed before the code under test runs and cleared afterwards.
 */
#include "tests/support/file_system_hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <utility>

namespace testing_support {
namespace {

// The tree copy opens and copies files on several threads at once: the
// hooks' state is only touched under this lock, and an armed action runs
// without it (it may itself open files).
std::mutex& HooksLock() {
  // A function-local static is made on first use, so the lock exists even if a file is opened
  // during program start.
  static std::mutex lock;
  return lock;
}

// An empty action means disarmed; the name is then ignored.
struct Hook {
  std::string name;
  std::function<void()> action;
};

// Made on first use: the C library may open files before the program's
// own objects are made.
Hook& AfterMakingFolderHook() {
  static Hook hook;
  return hook;
}

// Kept apart from the folder hook, so both can be armed at once.
Hook& BeforeOpeningHook() {
  static Hook hook;
  return hook;
}

// The default values mean no interference, so assigning a fresh object resets everything.
struct KernelCopyFaults {
  int clone_error = 0;
  int range_error = 0;
  size_t range_bytes_before_error = 0;
  // Bytes copied since the fault was armed; compared with the allowance above.
  size_t range_bytes_copied = 0;
  size_t range_piece = 0;  // 0: as asked
  std::function<void()> after_first_piece;
  int clones_done = 0;
  int ranges_done = 0;
  // Not owned; null records nothing.
  std::vector<std::string>* created = nullptr;
  int access_acl_error = 0;
};

KernelCopyFaults& Faults() {
  static KernelCopyFaults faults;
  return faults;
}

// "site/a/index.php" gives "index.php", a path without a slash is returned whole, and "site/a/"
// gives an empty name.
std::string LastName(const char* path) {
  const std::string text = path;
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool LastNameIs(const char* path, const std::string& name) { return LastName(path) == name; }

// Success with O_CREAT is what counts, so a file that already existed is recorded too. Failed
// opens are not.
void NoteCreation(int flags, const char* path, int result) {
  std::lock_guard<std::mutex> lock(HooksLock());
  if (result >= 0 && (flags & O_CREAT) != 0 && Faults().created) {
    Faults().created->push_back(LastName(path));
  }
}

// Disarms the hook before running it, so that whatever the action does to the
// file system runs unhooked, and keeps the caller's errno.
void RunIfNamed(Hook* hook, const char* path) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(HooksLock());
    if (!hook->action || !LastNameIs(path, hook->name)) return;
    // Taking the action out under the lock means that of two threads opening the same name, one
    // runs it.
    action = std::exchange(hook->action, nullptr);
  }
  const int saved = errno;
  action();
  errno = saved;
}

// RTLD_NEXT searches the libraries after the program itself. Calling the function by its plain
// name here would come back to the replacement and recurse without end.
template <typename Function>
Function Real(const char* symbol) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

// A mode is passed only with O_CREAT or O_TMPFILE; O_TMPFILE holds the
// bits of O_DIRECTORY, so it counts only when all of its bits are there.
mode_t ModeArgument(int flags, va_list arguments) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  // Reading an argument that was not passed is undefined, hence 0 when the flags call for no mode.
  return has_mode ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

void AfterMakingFolder(const std::string& name, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(HooksLock());
  AfterMakingFolderHook() = Hook{name, std::move(action)};
}

void BeforeOpening(const std::string& name, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(HooksLock());
  BeforeOpeningHook() = Hook{name, std::move(action)};
}

// The vector must stay alive until null is passed here or the hooks are cleared.
void RecordCreatedFiles(std::vector<std::string>* names) {
  std::lock_guard<std::mutex> lock(HooksLock());
  Faults().created = names;
}

void FailKernelCopy(KernelCopy which, int error, size_t after_bytes) {
  std::lock_guard<std::mutex> lock(HooksLock());
  if (which == KernelCopy::kClone) {
    Faults().clone_error = error;
  } else {
    // An error of 0 turns the fault off. The byte allowance applies to this branch alone; clones
    // fail from the first call.
    Faults().range_error = error;
    Faults().range_bytes_before_error = after_bytes;
    // Starts the allowance afresh, so bytes copied before arming do not use it up.
    Faults().range_bytes_copied = 0;
  }
}

// A size of 0 leaves the length as asked; an empty action runs nothing.
void CopyRangeInPieces(size_t bytes, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(HooksLock());
  Faults().range_piece = bytes;
  Faults().after_first_piece = std::move(action);
}

void FailSettingAccessAcls(int error) { Faults().access_acl_error = error; }

int KernelCopiesDone(KernelCopy which) {
  std::lock_guard<std::mutex> lock(HooksLock());
  return which == KernelCopy::kClone ? Faults().clones_done : Faults().ranges_done;
}

void ClearFileSystemHooks() {
  std::lock_guard<std::mutex> lock(HooksLock());
  AfterMakingFolderHook().action = nullptr;
  BeforeOpeningHook().action = nullptr;
  // Drops the faults, the counts, the pointer to the test's vector and the pending piece action in
  // one step.
  Faults() = KernelCopyFaults();
}

}  // namespace testing_support

extern "C" int mkdirat(int folder_fd, const char* path, mode_t mode) {
  // The lookup happens once, on the first call; C++ makes the initialisation of a local static
  // thread-safe.
  static const auto real = testing_support::Real<int (*)(int, const char*, mode_t)>("mkdirat");
  const int result = real(folder_fd, path, mode);
  // A failed mkdirat leaves the hook armed, so it waits for the first folder really made.
  if (result == 0) testing_support::RunIfNamed(&testing_support::AfterMakingFolderHook(), path);
  return result;
}

extern "C" int open(const char* path, int flags, ...) {
  static const auto real = testing_support::Real<int (*)(const char*, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = testing_support::ModeArgument(flags, arguments);
  va_end(arguments);
  // Runs before the real call, so the open meets whatever the action left at that path.
  testing_support::RunIfNamed(&testing_support::BeforeOpeningHook(), path);
  // The mode is passed even when it is 0 and unneeded; the library ignores it without the creating
  // flags.
  const int result = real(path, flags, mode);
  testing_support::NoteCreation(flags, path, result);
  return result;
}

extern "C" int openat(int folder_fd, const char* path, int flags, ...) {
  static const auto real = testing_support::Real<int (*)(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = testing_support::ModeArgument(flags, arguments);
  va_end(arguments);
  testing_support::RunIfNamed(&testing_support::BeforeOpeningHook(), path);
  const int result = real(folder_fd, path, flags, mode);
  testing_support::NoteCreation(flags, path, result);
  return result;
}

// Every request passes one pointer-sized argument or none; passing it on
// whatever it is keeps the call as it was.
extern "C" int ioctl(int fd, unsigned long request, ...) {
  static const auto real = testing_support::Real<int (*)(int, unsigned long, void*)>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request != FICLONE) return real(fd, request, argument);
  testing_support::KernelCopyFaults& faults = testing_support::Faults();
  {
    std::lock_guard<std::mutex> lock(testing_support::HooksLock());
    // Fails without reaching the kernel, so the target stays untouched. The lock ends with this
    // block, leaving the real clone free to run beside other threads.
    if (faults.clone_error != 0) {
      errno = faults.clone_error;
      return -1;
    }
  }
  const int result = real(fd, request, argument);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(testing_support::HooksLock());
    ++faults.clones_done;
  }
  return result;
}

extern "C" ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset,
                                   size_t length, unsigned flags) {
  static const auto real =
      testing_support::Real<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>(
          "copy_file_range");
  testing_support::KernelCopyFaults& faults = testing_support::Faults();
  {
    std::lock_guard<std::mutex> lock(testing_support::HooksLock());
    if (faults.range_error != 0) {
      // With an allowance of 10 and calls asking for 8 bytes, the first copies 8, the second is
      // cut to 2, and the third fails with the armed error, provided the kernel copies all it is
      // asked to.
      const size_t left = faults.range_bytes_before_error - faults.range_bytes_copied;
      if (left == 0) {
        errno = faults.range_error;
        return -1;
      }
      length = std::min(length, left);
    }
    // Applied after the allowance, so the smaller limit wins.
    if (faults.range_piece != 0) length = std::min(length, faults.range_piece);
  }
  const ssize_t copied = real(in, in_offset, out, out_offset, length, flags);
  // End of file (0) and errors (-1) neither count nor use up the action.
  if (copied > 0) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(testing_support::HooksLock());
      ++faults.ranges_done;
      faults.range_bytes_copied += static_cast<size_t>(copied);
      action = std::exchange(faults.after_first_piece, nullptr);
    }
    if (action) {
      // The caller may look at errno after this returns, so the action must not change it.
      const int saved = errno;
      action();
      errno = saved;
    }
  }
  return copied;
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static const auto real =
      testing_support::Real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  const int error = testing_support::Faults().access_acl_error;
  // Other attributes, default ACLs among them, still reach the file system.
  if (error != 0 && std::string(name) == "system.posix_acl_access") {
    errno = error;
    return -1;
  }
  return real(fd, name, value, size, flags);
}
