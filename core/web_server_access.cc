#include "core/web_server_access.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "core/copy_attributes.h"
#include "core/file_error.h"

namespace quillmark {

namespace {

// The whole of a small file (of /proc, or login.defs); empty when it cannot
// be read.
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
bool RunsPhp(const std::string& comm, const std::string& process_folder) {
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

// The numbers after `key` on its line of a /proc/N/status text.
std::vector<unsigned long> StatusNumbers(const std::string& status, const char* key) {
  std::vector<unsigned long> numbers;
  const std::string line_start = std::string("\n") + key;
  size_t at = status.find(line_start);
  if (at == std::string::npos) return numbers;
  at += line_start.size();
  std::istringstream fields(status.substr(at, status.find('\n', at) - at));
  for (unsigned long number; fields >> number;) numbers.push_back(number);
  return numbers;
}

// The value of a "key = value" line of a php-fpm pool, or "".
std::string PoolValue(const std::string& line, const char* key) {
  std::istringstream words(line);
  std::string name, equals, value;
  if (!(words >> name >> equals >> value) || name != key || equals != "=") return "";
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// The users (with their groups) the php-fpm pools below `php_root` run
// their workers as.
std::vector<std::pair<uid_t, gid_t>> ReadPoolUsers(const std::string& php_root) {
  std::vector<std::pair<uid_t, gid_t>> users;
  glob_t found = {};
  const std::string pattern = php_root + "/*/fpm/pool.d/*.conf";
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      std::istringstream lines(ReadSmallFile(found.gl_pathv[i]));
      // Each [pool] section names its own user and group.
      std::vector<std::pair<std::string, std::string>> pools;
      for (std::string line; std::getline(lines, line);) {
        if (line.find('[') != std::string::npos && line.find('=') == std::string::npos) {
          pools.emplace_back();
        } else if (std::string user = PoolValue(line, "user"); !user.empty()) {
          if (pools.empty()) pools.emplace_back();
          pools.back().first = user;
        } else if (std::string group = PoolValue(line, "group"); !group.empty()) {
          if (pools.empty()) pools.emplace_back();
          pools.back().second = group;
        }
      }
      for (const auto& [user, group] : pools) {
        const passwd* account = user.empty() ? nullptr : getpwnam(user.c_str());
        if (!account) continue;
        const uid_t uid = account->pw_uid;
        gid_t gid = account->pw_gid;
        if (const struct group* named = group.empty() ? nullptr : getgrnam(group.c_str())) {
          gid = named->gr_gid;
        }
        users.emplace_back(uid, gid);
      }
    }
  }
  globfree(&found);
  return users;
}

WebServerUsers FindRunningWebServerUsers() { return FindWebServerUsers(); }

WebServerUserFinder& CurrentFinder() {
  static WebServerUserFinder finder = &FindRunningWebServerUsers;
  return finder;
}

struct AclFree {
  void operator()(void* object) const { acl_free(object); }
};
using Acl = std::unique_ptr<struct __acl_ext, AclFree>;

// The id an ACL_USER or ACL_GROUP entry names.
unsigned long Qualifier(acl_entry_t entry) {
  void* id = acl_get_qualifier(entry);
  if (!id) return ULONG_MAX;
  const unsigned long value = *static_cast<uid_t*>(id);
  acl_free(id);
  return value;
}

// Calls `each` with every entry of `acl`, its tag and its permission bits.
template <typename Each>
void ForEachEntry(acl_t acl, Each each) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0) each(entry, tag, AclEntryBits(entry));
  }
}

// In the bits planned for a web server user: it gets an entry of its own
// (with the bits below, possibly none).
constexpr mode_t kNamed = 010;

// Gives each of `uids` marked kNamed in `bits` an entry of exactly those bits
// in the access list of the folder open as `fd`. Everyone else keeps what
// they have: the mask is recomputed only after the group class entries
// were cut down to what the old mask let through.
int AddUserEntries(int fd, const std::vector<uid_t>& uids, const std::vector<mode_t>& bits) {
  // A plain handle: acl_create_entry and acl_calc_mask may move the list.
  acl_t list = acl_get_fd(fd);
  if (!list) return errno;
  mode_t mask = 7;
  ForEachEntry(list, [&](acl_entry_t, acl_tag_t tag, mode_t perms) {
    if (tag == ACL_MASK) mask = perms;
  });
  int error = 0;
  ForEachEntry(list, [&](acl_entry_t entry, acl_tag_t tag, mode_t perms) {
    if ((tag == ACL_USER || tag == ACL_GROUP_OBJ || tag == ACL_GROUP) && error == 0) {
      error = SetAclEntryBits(entry, perms & mask);
    }
  });
  for (size_t i = 0; i < uids.size() && error == 0; ++i) {
    if ((bits[i] & kNamed) == 0) continue;
    acl_entry_t named = nullptr;
    ForEachEntry(list, [&](acl_entry_t entry, acl_tag_t tag, mode_t) {
      if (tag == ACL_USER && Qualifier(entry) == uids[i]) named = entry;
    });
    if (!named && (acl_create_entry(&list, &named) != 0 || acl_set_tag_type(named, ACL_USER) != 0 ||
                   acl_set_qualifier(named, &uids[i]) != 0)) {
      error = errno;
      break;
    }
    error = SetAclEntryBits(named, bits[i] & 7);
  }
  if (error == 0 && acl_calc_mask(&list) != 0) error = errno;
  if (error == 0 && acl_set_fd(fd, list) != 0) error = errno;
  acl_free(list);
  return error;
}

std::string PermText(mode_t bits) {
  return {(bits & 4) ? 'r' : '-', (bits & 2) ? 'w' : '-', (bits & 1) ? 'x' : '-'};
}

// The place `relative` ("" for the folder itself) below the folder `root`.
std::string Below(const std::string& root, const std::string& relative) {
  std::string path = root;
  if (!relative.empty()) path.append("/").append(relative);
  return path;
}

// The folder "a/b" of the file "a/b/c.php"; "" for a file at the top.
std::string FolderOf(const std::string& relative_path) {
  const size_t slash = relative_path.rfind('/');
  return slash == std::string::npos ? std::string() : relative_path.substr(0, slash);
}

// Opens the folder `relative` below `output` one name at a time, never
// through a link, each step checked to be the folder the copy made there.
// Returns the descriptor, or -1 with errno set.
int OpenMadeFolder(const OpenFolder& output, const std::string& relative, const MadeFolders& made) {
  int fd = fcntl(output.fd(), F_DUPFD_CLOEXEC, 0);
  size_t start = 0;
  while (fd >= 0 && start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const int next = openat(fd, relative.substr(start, end - start).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    close(fd);
    fd = next;
    errno = error;
    if (fd < 0) break;
    struct stat st;
    const auto* expected = made.Find(relative.substr(0, end));
    if (fstat(fd, &st) != 0 || !expected || expected->device != st.st_dev ||
        expected->inode != st.st_ino) {
      close(fd);
      fd = -1;
      errno = ESTALE;
    }
    start = end + 1;
  }
  return fd;
}

}  // namespace

// What one web server user meets in the site: whether it can reach a folder
// (search every folder on its real path, links resolved, from "/") and what
// it may do there. Each folder is looked at once.
class SiteReach {
 public:
  SiteReach(uid_t uid, const std::vector<gid_t>& groups) : uid_(uid), groups_(groups) {}

  // The permission bits in the folder `path`, or 0 when the web server
  // cannot get there.
  mode_t Reach(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return 0;
    const std::string canonical = real;
    free(real);
    for (size_t slash = 0; (slash = canonical.find('/', slash + 1)) != std::string::npos;) {
      if ((Permissions(canonical.substr(0, slash)) & 1) == 0) return 0;
    }
    if ((Permissions("/") & 1) == 0) return 0;
    return Permissions(canonical);
  }

 private:
  mode_t Permissions(const std::string& path) {
    auto [at, added] = seen_.emplace(path, 0);
    if (added) at->second = PermissionsOf(path, uid_, groups_);
    return at->second;
  }

  uid_t uid_;
  const std::vector<gid_t>& groups_;
  std::unordered_map<std::string, mode_t> seen_;
};

OrdinaryUids ReadOrdinaryUids(const std::string& login_defs) {
  OrdinaryUids range;
  std::istringstream lines(ReadSmallFile(login_defs));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key[0] == '#') continue;
    char* end = nullptr;
    const unsigned long number = std::strtoul(value.c_str(), &end, 0);
    if (end == value.c_str() || *end != '\0' || number > UINT_MAX) continue;
    if (key == "UID_MIN") range.first = static_cast<uid_t>(number);
    if (key == "UID_MAX") range.last = static_cast<uid_t>(number);
  }
  return range;
}

WebServerUsers FindWebServerUsers(const std::string& proc_root, const std::string& login_defs,
                                  const std::string& php_root) {
  WebServerUsers users;
  const OrdinaryUids ordinary = ReadOrdinaryUids(login_defs);
  bool php_as_root = false;
  bool fpm_master_only = false, fpm_worker = false;
  std::map<uid_t, std::set<gid_t>> found;  // the effective group first
  std::map<uid_t, gid_t> effective_group;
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
    const bool php = RunsPhp(comm, folder);
    if (!php && comm != "nginx") continue;
    // A process that ended meanwhile has no status any more.
    const std::string status = ReadSmallFile(folder + "/status");
    const std::vector<unsigned long> uid_fields = StatusNumbers(status, "Uid:");
    if (uid_fields.size() < 2) continue;
    const auto uid = static_cast<uid_t>(uid_fields[1]);
    // Any user can start a program by one of these names: only a system
    // account or this user's own server is taken for the local web server,
    // never another person's.
    const bool fpm = comm.rfind("php-fpm", 0) == 0;
    if (fpm && uid != 0) fpm_worker = true;
    if (uid >= ordinary.first && uid <= ordinary.last && uid != geteuid()) {
      users.php_of_another_person |= php;
      continue;
    }
    if (!php) {
      users.serves_without_php = true;
      continue;
    }
    if (uid == 0) {
      php_as_root = true;
      fpm_master_only |= fpm;
      continue;
    }
    std::set<gid_t>& groups = found[uid];
    const std::vector<unsigned long> gid_fields = StatusNumbers(status, "Gid:");
    if (gid_fields.size() >= 2) {
      effective_group.emplace(uid, static_cast<gid_t>(gid_fields[1]));
      groups.insert(static_cast<gid_t>(gid_fields[1]));
    }
    for (unsigned long gid : StatusNumbers(status, "Groups:")) groups.insert(gid);
  }
  closedir(processes);
  // Its workers start only when a page is asked for: who they will run as
  // is what the pools say.
  if (fpm_master_only && !fpm_worker) {
    for (const auto& [uid, gid] : ReadPoolUsers(php_root)) {
      if (uid >= ordinary.first && uid <= ordinary.last && uid != geteuid()) {
        users.php_of_another_person = true;
        continue;
      }
      if (uid == 0) continue;
      std::set<gid_t>& groups = found[uid];
      effective_group.emplace(uid, gid);
      groups.insert(gid);
      if (const passwd* account = getpwuid(uid)) {
        int count = 64;
        std::vector<gid_t> all(static_cast<size_t>(count));
        if (getgrouplist(account->pw_name, gid, all.data(), &count) >= 0) {
          groups.insert(all.begin(), all.begin() + count);
        }
      }
    }
  }
  for (const auto& [uid, groups] : found) {
    users.uids.push_back(uid);
    std::vector<gid_t> list;
    if (auto at = effective_group.find(uid); at != effective_group.end())
      list.push_back(at->second);
    for (gid_t gid : groups) {
      if (list.empty() || gid != list.front()) list.push_back(gid);
    }
    users.groups.push_back(std::move(list));
  }
  // A parent process as root alone serves PHP only when no worker runs as
  // another person: php-fpm's master runs as root whatever its pools' user.
  users.found = !users.uids.empty() || (php_as_root && !users.php_of_another_person);
  return users;
}

const char* WebServerProblem(const WebServerUsers& users) {
  if (users.found) return nullptr;
  if (users.php_of_another_person) return kPhpRunsAsAnotherPersonMessage;
  if (users.serves_without_php) return kPhpNotRunningMessage;
  return kWebServerNotFoundMessage;
}

WebServerUserFinder SetWebServerUserFinder(WebServerUserFinder finder) {
  WebServerUserFinder before = CurrentFinder();
  CurrentFinder() = finder ? finder : &FindRunningWebServerUsers;
  return before;
}

mode_t PermissionsOf(const std::string& path, uid_t uid, const std::vector<gid_t>& groups) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  if (uid == 0) return 7;
  if (st.st_uid == uid) return (st.st_mode >> 6) & 7;
  const auto member = [&groups](unsigned long gid) {
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
  };
  const bool owning_group = member(st.st_gid);
  const mode_t other = st.st_mode & 7;
  Acl acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) return owning_group ? (st.st_mode >> 3) & 7 : other;
  // The kernel's order: a named user entry, else the union of the group
  // entries that match (owning group, named groups), else others; the
  // first two bounded by the mask.
  mode_t mask = 7, named_user = 0, group = 0;
  bool user_named = false, group_matched = false;
  ForEachEntry(acl.get(), [&](acl_entry_t entry, acl_tag_t tag, mode_t perms) {
    if (tag == ACL_MASK) mask = perms;
    if (tag == ACL_USER && Qualifier(entry) == uid) {
      user_named = true;
      named_user = perms;
    }
    if ((tag == ACL_GROUP_OBJ && owning_group) || (tag == ACL_GROUP && member(Qualifier(entry)))) {
      group_matched = true;
      group |= perms;
    }
  });
  if (user_named) return named_user & mask;
  if (group_matched) return group & mask;
  return other;
}

bool FindWebServerWriters(const std::string& path, Dialogs& ui, WebServerWriters* writers) {
  *writers = WebServerWriters();
  const WebServerUsers found = CurrentFinder()();
  if (const char* problem = WebServerProblem(found)) {
    rmdir(path.c_str());
    ui.ShowMessage(problem);
    return false;
  }
  for (size_t i = 0; i < found.uids.size(); ++i) {
    if (found.uids[i] == geteuid() || found.uids[i] == 0) continue;
    writers->uids.push_back(found.uids[i]);
    writers->groups.push_back(i < found.groups.size() ? found.groups[i] : std::vector<gid_t>());
  }
  writers->umask = CurrentUmask();
  return true;
}

MadeFolders::MadeFolders(const WebServerWriters& writers) : writers_(writers) {
  for (size_t w = 0; w < writers.uids.size(); ++w) {
    sites_.push_back(std::make_unique<SiteReach>(writers.uids[w], writers.groups[w]));
  }
}

MadeFolders::~MadeFolders() = default;

int MadeFolders::Add(int source_fd, int folder_fd, const std::string& relative_path) {
  struct stat st;
  if (fstat(folder_fd, &st) != 0) return errno;
  Folder folder{st.st_dev, st.st_ino, {}};
  // The folder the copy read, wherever it lies: whatever takes its name in
  // the site later says nothing about what was copied.
  const std::string source = "/proc/self/fd/" + std::to_string(source_fd);
  for (const auto& site : sites_) folder.reach.push_back(site->Reach(source));
  made_[relative_path] = std::move(folder);
  return 0;
}

int MadeFolders::CloseFileOutOfReach(int source_folder_fd, const std::string& name, int source_fd,
                                     int copy_fd) {
  if (sites_.empty()) return 0;
  // The file met in its folder is as reachable as that folder, which the
  // folder's copy already says.
  struct stat named, opened;
  if (fstatat(source_folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(named.st_mode) && fstat(source_fd, &opened) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino) {
    return 0;
  }
  // Reached through a link: the folder the file really lies in decides.
  char* real = realpath(("/proc/self/fd/" + std::to_string(source_fd)).c_str(), nullptr);
  // "" when it cannot be told: closed then.
  std::string folder = real ? FolderOf(real) : std::string();
  if (real && folder.empty()) folder = "/";
  free(real);
  std::vector<mode_t> bits(sites_.size(), 0);
  bool close_it = false;
  for (size_t w = 0; w < sites_.size(); ++w) {
    if (folder.empty() || (sites_[w]->Reach(folder) & 1) == 0) {
      bits[w] = kNamed;
      close_it = true;
    }
  }
  if (!close_it) return 0;
  const int error = AddUserEntries(copy_fd, writers_.uids, bits);
  // Without access lists only the mode can keep it closed: to its owner.
  if (error == EOPNOTSUPP) {
    struct stat st;
    if (fstat(copy_fd, &st) != 0 || fchmod(copy_fd, st.st_mode & 0700) != 0) return errno;
    return 0;
  }
  return error;
}

const MadeFolders::Folder* MadeFolders::Find(const std::string& relative_path) const {
  auto found = made_.find(relative_path);
  return found == made_.end() ? nullptr : &found->second;
}

void GiveWebServerAccess(const OpenFolder& output, const std::string& output_path,
                         const MadeFolders& made, const std::vector<std::string>& checked,
                         const WebServerWriters& writers) {
  // The web server runs as this user, or as root: it can write already.
  if (writers.uids.empty()) return;
  // Per folder of the copy (below the output folder), the bits each writer
  // gets there; a folder that receives compiled files also gets the sticky
  // bit, so that the web server may add files but not replace, rename or
  // delete what the copy made.
  std::map<std::string, std::vector<mode_t>> bits;
  std::set<std::string> receiving;
  for (size_t w = 0; w < writers.uids.size(); ++w) {
    // What the writer could do in the source of a folder of the copy, as
    // judged when the copy read it; nothing for a folder the copy did not
    // make.
    const auto reach = [&made, w](const std::string& relative) -> mode_t {
      const MadeFolders::Folder* folder = made.Find(relative);
      return folder && w < folder->reach.size() ? folder->reach[w] : 0;
    };
    std::set<std::string> planned;
    for (const std::string& file : checked) {
      const std::string folder = FolderOf(file);
      if (!planned.insert(folder).second) continue;
      // The folders from the output folder down to this one, each with
      // what the web server may do in its source; a folder it cannot
      // search in the site keeps it out of everything below, in the copy
      // as in the site.
      std::vector<std::pair<std::string, mode_t>> way = {{"", reach("")}};
      for (size_t end = 0; !folder.empty(); ++end) {
        end = folder.find('/', end);
        const std::string prefix = folder.substr(0, end);
        way.emplace_back(prefix, reach(prefix));
        if (end == std::string::npos) break;
      }
      if (std::any_of(way.begin(), way.end(),
                      [](const auto& step) { return (step.second & 1) == 0; })) {
        continue;
      }
      for (const auto& [prefix, site_bits] : way) {
        std::vector<mode_t>& entry = bits[prefix];
        entry.resize(writers.uids.size());
        // Reading and searching as in the site; writing only where the
        // compiled files go.
        entry[w] |= kNamed | (site_bits & 5);
      }
      bits[folder][w] |= 3;
      receiving.insert(folder);
    }
    // A folder the copy made from one the web server cannot reach in the
    // site, through a link to a private place say, may have a mode that
    // lets it in: an entry without rights closes it, and all below it.
    for (const auto& made_folder : made.All()) {
      const std::string& relative = made_folder.first;
      if (bits.count(relative) != 0 && (bits[relative][w] & kNamed) != 0) continue;
      if ((reach(relative) & 1) != 0) continue;
      if (!relative.empty() && (reach(FolderOf(relative)) & 1) == 0) continue;
      // Nothing to close where the copy's mode keeps the web server out.
      const std::string copy = Below(output_path, relative);
      if ((PermissionsOf(copy, writers.uids[w], writers.groups[w]) & 1) == 0) continue;
      std::vector<mode_t>& entry = bits[relative];
      entry.resize(writers.uids.size());
      entry[w] = kNamed;
    }
  }

  // The web server's compiled files stay readable for this user as far as
  // their group bits allow: a default access list names this user where
  // compiled files are created, and nowhere else. It is set only now, so
  // that nothing the copy made inherits it, and it does not name the web
  // server, so that what the web server writes gives it nothing more
  // either. With a default list the file-creation mask no longer applies
  // there, so its entries stand in for it.
  const mode_t mask = writers.umask;
  std::string inherited_text = "u::" + PermText(~mask >> 6);
  if (geteuid() != 0) inherited_text += ",u:" + std::to_string(geteuid()) + ":rwx";
  inherited_text += ",g::" + PermText(~mask >> 3) + ",m::rwx,o::" + PermText(~mask);
  Acl inherited(acl_from_text(inherited_text.c_str()));
  if (!inherited)
    throw MakeFileError("Cannot give the web server access to folder", output_path, errno);

  // Deepest first: no folder is writable for the web server while a path
  // through it is still to be walked.
  std::vector<std::string> order;
  order.reserve(bits.size());
  for (const auto& planned : bits) order.push_back(planned.first);
  const auto depth = [](const std::string& path) {
    return path.empty() ? 0 : 1 + std::count(path.begin(), path.end(), '/');
  };
  std::stable_sort(
      order.begin(), order.end(),
      [&depth](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& relative : order) {
    const std::string path = Below(output_path, relative);
    const int fd = OpenMadeFolder(output, relative, made);
    int error = fd < 0 ? errno : AddUserEntries(fd, writers.uids, bits[relative]);
    if (error == 0 && receiving.count(relative) != 0) {
      struct stat st;
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      // chmod sets the mask from the group bits: they are the mask already.
      if (fstat(fd, &st) != 0 || fchmod(fd, (st.st_mode & 07777) | S_ISVTX) != 0 ||
          acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, inherited.get()) != 0) {
        error = errno;
      }
    }
    if (fd >= 0) close(fd);
    // A file system without access lists (vfat, exFAT, some network
    // mounts) gives access by its mount options alone: there is nothing to
    // add, here or on any other folder of the copy.
    if (error == EOPNOTSUPP) return;
    if (error != 0) throw MakeFileError("Cannot give the web server access to folder", path, error);
  }
}

}  // namespace quillmark
