// Runs test code at the moment the program makes a folder or opens a file
// of a given name, so that a test can put something in the way between two
// of the program's system calls, as another program might at any time.
// The hooks stand in for the C library's mkdirat, open and openat in the
// test program; with nothing armed they pass every call straight through.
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

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_FILE_SYSTEM_HOOKS_H_
