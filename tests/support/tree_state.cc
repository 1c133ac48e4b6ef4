/*
 * Records a tree as a map from relative path to a short description, and compares two such maps.
 * The walks open each folder relative to its parent's descriptor, so that no system call gets a
 * path longer than one name below the root. Reading and removal recurse with one descriptor held
 * per level, while WriteFileAtDepth goes down in a loop.
 */
#include "tests/support/tree_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

// Every name of the folder open at `fd`, but "." and "..".
std::vector<std::string> Names(int fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's `fd` stays usable. Both share one read position, so each folder is listed only once
  // per descriptor.
  int copy = dup(fd);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) close(copy);
    return names;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::string ContentHash(int folder_fd, const std::string& name) {
  int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t i = 0; i < got; ++i) {
      // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper
      // bits of the hash as well. The product wraps modulo 2^64.
      hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    }
  }
  close(fd);
  return std::to_string(hash);
}

// Adds everything below the open folder to `state`; `prefix` is empty at the root and ends in "/"
// further down. Entries that vanish or cannot be opened get a description of their own, so that a
// comparison still sees them.
void StateOf(int folder_fd, const std::string& prefix, TreeState* state) {
  for (const std::string& name : Names(folder_fd)) {
    const std::string path = prefix + name;
    struct stat st;
    if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      (*state)[path] = "vanished";
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = readlinkat(folder_fd, name.c_str(), target.data(), target.size());
      // readlinkat adds no NUL and returns the length, so the string is cut to it; a failed read
      // leaves an empty target.
      target.resize(n < 0 ? 0 : static_cast<size_t>(n));
      (*state)[path] = "link -> " + target;
    } else if (S_ISDIR(st.st_mode)) {
      (*state)[path] = "folder";
      int sub = openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        (*state)[path] = "folder (unreadable)";
        continue;
      }
      StateOf(sub, path + "/", state);
      close(sub);
    } else if (S_ISREG(st.st_mode)) {
      // Empty files need no reading: big test trees are mostly made of them.
      (*state)[path] = "file " + std::to_string(st.st_size) + " " +
                       (st.st_size == 0 ? std::string("empty") : ContentHash(folder_fd, name));
    } else {
      (*state)[path] = "special";
    }
  }
}

// The "/" test keeps siblings with the same beginning apart: for "out", the paths "out" and
// "out/a" match but "out2" does not. An empty `allowed` matches no path of a state, so every
// difference is reported.
bool AtOrBelow(const std::string& path, const std::string& allowed) {
  return path == allowed ||
         (path.size() > allowed.size() && path.compare(0, allowed.size(), allowed) == 0 &&
          path[allowed.size()] == '/');
}

// Names() has read the whole list before the first removal, so deleting entries cannot disturb the
// reading of the folder.
void RemoveBelow(int folder_fd) {
  for (const std::string& name : Names(folder_fd)) {
    struct stat st;
    if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The mode is changed before the folder is opened, since without read and search permission
      // its contents could not be reached.
      fchmodat(folder_fd, name.c_str(), 0700, 0);
      int sub = openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        RemoveBelow(sub);
        close(sub);
      }
      // AT_REMOVEDIR takes only an empty folder, so this has to follow the recursion.
      unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(folder_fd, name.c_str(), 0);
    }
  }
}

}  // namespace

// A root that cannot be opened gives an empty state, just as an empty folder does.
TreeState ReadTreeState(const std::string& root) {
  TreeState state;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return state;
  StateOf(fd, "", &state);
  close(fd);
  return state;
}

std::vector<std::string> ChangesOutside(const TreeState& before, const TreeState& after,
                                        const std::string& allowed) {
  std::vector<std::string> changes;
  // This pass finds what is gone or changed and the next what is new, so a path is reported at
  // most once.
  for (const auto& [path, what] : before) {
    if (AtOrBelow(path, allowed)) continue;
    auto now = after.find(path);
    if (now == after.end()) {
      changes.push_back("gone: " + path + " (was " + what + ")");
    } else if (now->second != what) {
      changes.push_back("changed: " + path + " (" + what + " -> " + now->second + ")");
    }
  }
  for (const auto& [path, what] : after) {
    if (!AtOrBelow(path, allowed) && before.count(path) == 0) {
      changes.push_back("new: " + path + " (" + what + ")");
    }
  }
  return changes;
}

void WriteFileAtDepth(const std::string& base, const std::vector<std::string>& folders,
                      const std::string& file, const std::string& content) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + base + ": " + std::strerror(errno));
  for (const std::string& name : folders) {
    if (mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      close(fd);
      throw std::runtime_error("mkdirat " + name + ": " + std::strerror(errno));
    }
    // The next folder is opened before its parent is closed, so at most two descriptors are open
    // at a time, however long the chain.
    int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    if (sub < 0) throw std::runtime_error("openat " + name + ": " + std::strerror(errno));
    fd = sub;
  }
  if (!file.empty()) {
    int out = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // A write that takes only part of `content` counts as a failure.
    bool ok = out >= 0 &&
              write(out, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (out >= 0) close(out);
    if (!ok) {
      close(fd);
      throw std::runtime_error("write " + file + ": " + std::strerror(errno));
    }
  }
  close(fd);
}

// Only `path` itself has to fit the system's path limit. A link is removed as a link, and its
// target stays.
void RemoveTreeOfAnyDepth(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    RemoveBelow(fd);
    close(fd);
  }
  rmdir(path.c_str());
}

}  // namespace testing_support
