// Runs test code at the moment the program makes a folder or opens a file
// of a given name, so that a test can put something in the way between two
// of the program's system calls, as another program might at any time.
// The hooks stand in for the C library's mkdirat, open and openat in the
// test program; with nothing armed they pass every call straight through.
// Only calls that pass a mode are seen in a fortified build (an openat
// without one goes to the library's checked variant), and they are linked
// into the unit tests alone, never into a program that runs the toolkit.
#ifndef QUILLMARK_TESTS_SUPPORT_FILE_SYSTEM_HOOKS_H_
#define QUILLMARK_TESTS_SUPPORT_FILE_SYSTEM_HOOKS_H_

#include <functional>
#include <string>

namespace testing_support {

/// Runs `action` once, just after the next folder whose last name is `name`
/// was made with mkdirat.
void AfterMakingFolder(const std::string& name, std::function<void()> action);

/// Runs `action` once, just before the next open or openat of a path whose
/// last name is `name`.
void BeforeOpening(const std::string& name, std::function<void()> action);

/// Disarms both hooks.
void ClearFileSystemHooks();

/// Disarms both hooks when it goes out of scope, however the test leaves it:
/// an armed action refers to the test's own locals.
class FileSystemHooksGuard {
 public:
  FileSystemHooksGuard() = default;
  FileSystemHooksGuard(const FileSystemHooksGuard&) = delete;
  FileSystemHooksGuard& operator=(const FileSystemHooksGuard&) = delete;
  ~FileSystemHooksGuard() { ClearFileSystemHooks(); }
};

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_FILE_SYSTEM_HOOKS_H_
