#include "tests/support/file_system_hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <utility>

namespace testing_support {
namespace {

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

Hook& BeforeOpeningHook() {
  static Hook hook;
  return hook;
}

bool LastNameIs(const char* path, const std::string& name) {
  const std::string text = path;
  const size_t slash = text.rfind('/');
  return (slash == std::string::npos ? text : text.substr(slash + 1)) == name;
}

// Disarms the hook before running it, so that whatever the action does to the
// file system runs unhooked, and keeps the caller's errno.
void RunIfNamed(Hook* hook, const char* path) {
  if (!hook->action || !LastNameIs(path, hook->name)) return;
  std::function<void()> action = std::exchange(hook->action, nullptr);
  const int saved = errno;
  action();
  errno = saved;
}

template <typename Function>
Function Real(const char* symbol) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

// A mode is passed only with O_CREAT or O_TMPFILE; O_TMPFILE holds the
// bits of O_DIRECTORY, so it counts only when all of its bits are there.
mode_t ModeArgument(int flags, va_list arguments) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

void AfterMakingFolder(const std::string& name, std::function<void()> action) {
  AfterMakingFolderHook() = Hook{name, std::move(action)};
}

void BeforeOpening(const std::string& name, std::function<void()> action) {
  BeforeOpeningHook() = Hook{name, std::move(action)};
}

void ClearFileSystemHooks() {
  AfterMakingFolderHook().action = nullptr;
  BeforeOpeningHook().action = nullptr;
}

}  // namespace testing_support

extern "C" int mkdirat(int folder_fd, const char* path, mode_t mode) {
  static const auto real = testing_support::Real<int (*)(int, const char*, mode_t)>("mkdirat");
  const int result = real(folder_fd, path, mode);
  if (result == 0) testing_support::RunIfNamed(&testing_support::AfterMakingFolderHook(), path);
  return result;
}

extern "C" int open(const char* path, int flags, ...) {
  static const auto real = testing_support::Real<int (*)(const char*, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = testing_support::ModeArgument(flags, arguments);
  va_end(arguments);
  testing_support::RunIfNamed(&testing_support::BeforeOpeningHook(), path);
  return real(path, flags, mode);
}

extern "C" int openat(int folder_fd, const char* path, int flags, ...) {
  static const auto real = testing_support::Real<int (*)(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = testing_support::ModeArgument(flags, arguments);
  va_end(arguments);
  testing_support::RunIfNamed(&testing_support::BeforeOpeningHook(), path);
  return real(folder_fd, path, flags, mode);
}
