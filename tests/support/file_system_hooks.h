// Runs test code at the moment the program makes a folder or opens a file
// of a given name, so that a test can put something in the way between two
// of the program's system calls, as another program might at any time.
// The hooks stand in for the C library's mkdirat, open, openat, ioctl,
// copy_file_range and fsetxattr in the test program; with nothing armed
// they pass every call straight through. ioctl and copy_file_range let a
// test make the kernel's own ways of copying a file fail, as a file system
// that cannot do them would; fsetxattr, the setting of an access ACL.
// Only calls that pass a mode are seen in a fortified build (an openat
// without one goes to the library's checked variant), and they are linked
// into the unit tests alone, never into a program that runs the toolkit.
#ifndef QUILLMARK_TESTS_SUPPORT_FILE_SYSTEM_HOOKS_H_
#define QUILLMARK_TESTS_SUPPORT_FILE_SYSTEM_HOOKS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

/// Runs `action` once, just after the next folder whose last name is `name`
/// was made with mkdirat.
void AfterMakingFolder(const std::string& name, std::function<void()> action);

/// Runs `action` once, just before the next open or openat of a path whose
/// last name is `name`.
void BeforeOpening(const std::string& name, std::function<void()> action);

/// Records in `names` the last name of every file created (opened with
/// O_CREAT) from now on.
void RecordCreatedFiles(std::vector<std::string>* names);

/// The kernel's ways of copying a file's bytes.
enum class KernelCopy { kClone, kCopyRange };

/// Makes FICLONE ioctls or copy_file_range calls fail with `error`: clones
/// at once, copy_file_range once `after_bytes` bytes have been copied with
/// it.
void FailKernelCopy(KernelCopy which, int error, size_t after_bytes = 0);

/// Lets each copy_file_range call copy at most `bytes`, and runs `action`
/// once after the first call that copied something.
void CopyRangeInPieces(size_t bytes, std::function<void()> action);

/// Makes every fsetxattr of an access ACL fail with `error`, as on a file
/// system that keeps none.
void FailSettingAccessAcls(int error);

/// How many FICLONE ioctls, or copy_file_range calls that copied bytes,
/// succeeded since the hooks were last cleared.
int KernelCopiesDone(KernelCopy which);

/// Disarms every hook and zeroes the counts.
void ClearFileSystemHooks();

/// Disarms every hook, and zeroes the counts, when it is made and when it
/// goes out of scope, however the test leaves it: an armed action refers to
/// the test's own locals.
class FileSystemHooksGuard {
 public:
  FileSystemHooksGuard() { ClearFileSystemHooks(); }
  FileSystemHooksGuard(const FileSystemHooksGuard&) = delete;
  FileSystemHooksGuard& operator=(const FileSystemHooksGuard&) = delete;
  ~FileSystemHooksGuard() { ClearFileSystemHooks(); }
};

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_FILE_SYSTEM_HOOKS_H_
