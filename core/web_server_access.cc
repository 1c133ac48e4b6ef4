#include "core/web_server_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/copy_attributes.h"
#include "core/file_error.h"

namespace quillmark {

namespace {

constexpr uid_t kFirstOrdinaryUid = 1000;

// The whole of a small file of /proc; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Process names of web servers that run PHP themselves or through their
// worker pools.
bool IsWebServer(const std::string& comm, const std::string& process_folder) {
  if (comm == "apache2" || comm == "httpd" || comm == "lighttpd") return true;
  if (comm.rfind("php-fpm", 0) == 0 || comm.rfind("php-cgi", 0) == 0) return true;
  // PHP's own server ("php -S ..."), under any versioned name (php8.2).
  const bool php = comm == "php" || (comm.size() > 3 && comm.rfind("php", 0) == 0 &&
                                     comm[3] >= '0' && comm[3] <= '9');
  if (!php) return false;
  std::istringstream args(ReadSmallFile(process_folder + "/cmdline"));
  for (std::string arg; std::getline(args, arg, '\0');) {
    if (arg.rfind("-S", 0) == 0) return true;
  }
  return false;
}

// The effective user id in a /proc/N/status text; false when there is none.
bool EffectiveUid(const std::string& status, uid_t* uid) {
  const std::string key = "\nUid:";
  size_t at = status.find(key);
  if (at == std::string::npos) return false;
  std::istringstream fields(status.substr(at + key.size()));
  unsigned long real = 0, effective = 0;
  if (!(fields >> real >> effective)) return false;
  *uid = static_cast<uid_t>(effective);
  return true;
}

WebServerUsers FindRunningWebServerUsers() { return FindWebServerUsers(); }

WebServerUserFinder& CurrentFinder() {
  static WebServerUserFinder finder = &FindRunningWebServerUsers;
  return finder;
}

// The extended attributes that hold a POSIX ACL ("system.posix_acl_access"
// and "system.posix_acl_default"): a version number, then entries of tag,
// permissions and id, little-endian, sorted by tag and id.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xFFFFFFFF;

void AppendLittleEndian(uint32_t value, int bytes, std::string* out) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void AppendEntry(uint16_t tag, mode_t permissions, uint32_t id, std::string* out) {
  AppendLittleEndian(tag, 2, out);
  AppendLittleEndian(permissions & 7, 2, out);
  AppendLittleEndian(id, 4, out);
}

// owner, group and other are permission triples (rwx = 7).
std::string AclWithUsers(mode_t owner, const std::vector<uid_t>& users, mode_t group,
                         mode_t other) {
  std::string acl;
  AppendLittleEndian(kAclVersion, 4, &acl);
  AppendEntry(kUserObj, owner, kNoId, &acl);
  for (uid_t user : users) AppendEntry(kUser, 7, user, &acl);
  AppendEntry(kGroupObj, group, kNoId, &acl);
  // The mask bounds the named users and the owning group alike; the owning
  // group keeps its own entry's bits.
  AppendEntry(kMask, 7, kNoId, &acl);
  AppendEntry(kOther, other, kNoId, &acl);
  return acl;
}

void RemoveEmptyFolder(const std::string& path) { rmdir(path.c_str()); }

}  // namespace

WebServerUsers FindWebServerUsers(const std::string& proc_root) {
  WebServerUsers users;
  DIR* processes = opendir(proc_root.c_str());
  if (!processes) return users;
  while (const dirent* entry = readdir(processes)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) {
      continue;
    }
    const std::string folder = proc_root + "/" + name;
    std::string comm = ReadSmallFile(folder + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!IsWebServer(comm, folder)) continue;
    uid_t uid = 0;
    // A process that ended meanwhile has no status any more.
    if (!EffectiveUid(ReadSmallFile(folder + "/status"), &uid)) continue;
    // Any user can start a program by one of these names: only a system
    // account (Debian's ordinary users start at 1000) or this user's own
    // server is taken for the local web server, never another person's.
    if (uid >= kFirstOrdinaryUid && uid != geteuid()) continue;
    users.found = true;
    if (uid != 0 && std::find(users.uids.begin(), users.uids.end(), uid) == users.uids.end()) {
      users.uids.push_back(uid);
    }
  }
  closedir(processes);
  std::sort(users.uids.begin(), users.uids.end());
  return users;
}

WebServerUserFinder SetWebServerUserFinder(WebServerUserFinder finder) {
  WebServerUserFinder before = CurrentFinder();
  CurrentFinder() = finder ? finder : &FindRunningWebServerUsers;
  return before;
}

int GiveFolderToWebServer(int folder_fd, const WebServerWriters& writers) {
  if (writers.uids.empty()) return 0;
  struct stat st;
  if (fstat(folder_fd, &st) != 0) return errno;
  // Under the output folder's default ACL a new folder's group bits show
  // the ACL's mask, not what its owning group may do; that is what the
  // file-creation mask lets through of them.
  const mode_t mode = st.st_mode & ~writers.umask;
  const std::string access = AclWithUsers(mode >> 6, writers.uids, mode >> 3, mode);
  if (fsetxattr(folder_fd, "system.posix_acl_access", access.data(), access.size(), 0) != 0) {
    return errno;
  }
  return 0;
}

bool GiveWebServerWriteAccess(int folder_fd, const std::string& path, Dialogs& ui,
                              WebServerWriters* writers) {
  writers->uids.clear();
  const WebServerUsers found = CurrentFinder()();
  if (!found.found) {
    RemoveEmptyFolder(path);
    ui.ShowMessage(kWebServerNotFoundMessage);
    return false;
  }
  for (uid_t uid : found.uids) {
    if (uid != geteuid()) writers->uids.push_back(uid);
  }
  // The web server runs as this user, or as root: it can write already.
  if (writers->uids.empty()) return true;
  writers->umask = CurrentUmask();

  int error = GiveFolderToWebServer(folder_fd, *writers);
  if (error == 0) {
    // The web server's files (the compiled ones) stay readable for this
    // user as far as their group bits allow. The web server itself is not
    // named here: what the copy makes would inherit it, and a file the site
    // keeps from the web server would be open to it in the copy. Each folder
    // the copy makes gets its own entry instead. With a default ACL the
    // file-creation mask no longer applies, so its entries stand in for it.
    const mode_t mask = writers->umask;
    std::vector<uid_t> inheriting;
    if (geteuid() != 0) inheriting.push_back(geteuid());
    const std::string inherited = AclWithUsers(~mask >> 6, inheriting, ~mask >> 3, ~mask);
    if (fsetxattr(folder_fd, "system.posix_acl_default", inherited.data(), inherited.size(), 0) !=
        0) {
      error = errno;
    }
  }
  if (error == 0) return true;
  // A file system without access lists (vfat, exFAT, some network mounts)
  // gives access by its mount options alone: there is nothing to add, here
  // or on the folders of the copy.
  if (error == EOPNOTSUPP) {
    writers->uids.clear();
    return true;
  }
  RemoveEmptyFolder(path);
  throw MakeFileError("Cannot give the web server write access to folder", path, error);
}

}  // namespace quillmark
