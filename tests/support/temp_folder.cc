/*
 * Wraps POSIX file calls for building, inspecting and removing test trees. Helpers that make
 * folders and links or open files throw when that fails, while listing and removal pass over what
 * they cannot reach. TempFolder ties a fresh folder to an object's life and leaves its removal to
 * RemoveTree.
 */
#include "tests/support/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

// The message takes its reason from errno, so the failed call must be the last one to have set it.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// `prefix` is empty or ends in "/". With root "/t" and prefix "a/", the entry "b" is examined as
// "/t/a/b" and listed as "a/b". A folder that cannot be opened is still listed by its parent's
// call, without its contents.
void ListInto(const std::string& root, const std::string& prefix, std::vector<std::string>* out) {
  DIR* dir = opendir((root + "/" + prefix).c_str());
  if (!dir) return;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = prefix + name;
    struct stat st;
    // lstat reports a link to a folder as a link, so links cannot lead the recursion out of the
    // tree or round in a circle.
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out->push_back(rel + "/");
      ListInto(root, rel + "/", out);
    } else {
      out->push_back(rel);
    }
  }
  closedir(dir);
}

}  // namespace

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qmtest.XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  Check(mkdtemp(buffer.data()) != nullptr, "mkdtemp");
  path_ = buffer.data();
}

TempFolder::~TempFolder() { RemoveTree(path_); }

std::string TempFolder::operator/(const std::string& relative) const {
  return path_ + "/" + relative;
}

void MakeFolders(const std::string& path) {
  // Starting at 1 skips the leading "/" of an absolute path: "/a/b" makes "/a", then "/a/b". The
  // end of the path counts as a separator, so the last folder is made too.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) Check(false, "mkdir " + part);
    }
  }
}

void WriteFile(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeFolders(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void MakeLink(const std::string& target, const std::string& link) {
  Check(symlink(target.c_str(), link.c_str()) == 0, "symlink " + link);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  ListInto(root, "", &out);
  // readdir gives names in no fixed order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Listing a folder and removing its entries needs its owner's read, write and search bits,
    // which a test may have taken away.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        RemoveTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string Acl(const std::string& path) {
  std::string text;
  // Error output joins the text, so a failing getfacl shows up in a test's comparison.
  if (FILE* out = popen(("getfacl -n -p --omit-header '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out)) text += buffer;
    pclose(out);
  }
  return text;
}

}  // namespace testing_support
