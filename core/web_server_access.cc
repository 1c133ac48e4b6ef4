#include "core/web_server_access.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
#include <string_view>
#include <unordered_map>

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
// in `*list`, the access list of the folder open as `fd`, and sets it there.
// Everyone else keeps what they have: the mask is recomputed only after the
// group class entries were cut down to what the old mask let through.
// `*mask` (if given) gets the new mask, which the group bits of the mode now
// show.
int AddUserEntries(int fd, acl_t* list, const std::vector<uid_t>& uids,
                   const std::vector<mode_t>& bits, mode_t* mask = nullptr) {
  mode_t old_mask = 7;
  ForEachEntry(*list, [&](acl_entry_t, acl_tag_t tag, mode_t perms) {
    if (tag == ACL_MASK) old_mask = perms;
  });
  int error = 0;
  ForEachEntry(*list, [&](acl_entry_t entry, acl_tag_t tag, mode_t perms) {
    if ((tag == ACL_USER || tag == ACL_GROUP_OBJ || tag == ACL_GROUP) && error == 0) {
      error = SetAclEntryBits(entry, perms & old_mask);
    }
  });
  for (size_t i = 0; i < uids.size() && error == 0; ++i) {
    if ((bits[i] & kNamed) == 0) continue;
    acl_entry_t named = nullptr;
    ForEachEntry(*list, [&](acl_entry_t entry, acl_tag_t tag, mode_t) {
      if (tag == ACL_USER && Qualifier(entry) == uids[i]) named = entry;
    });
    if (!named && (acl_create_entry(list, &named) != 0 || acl_set_tag_type(named, ACL_USER) != 0 ||
                   acl_set_qualifier(named, &uids[i]) != 0)) {
      error = errno;
      break;
    }
    error = SetAclEntryBits(named, bits[i] & 7);
  }
  if (error == 0 && acl_calc_mask(list) != 0) error = errno;
  if (error == 0 && acl_set_fd(fd, *list) != 0) error = errno;
  if (error == 0 && mask) {
    ForEachEntry(*list, [&](acl_entry_t, acl_tag_t tag, mode_t perms) {
      if (tag == ACL_MASK) *mask = perms;
    });
  }
  return error;
}

constexpr char kAccessAclName[] = "system.posix_acl_access";

// Reads what decides who may do what with a file or folder: its status and
// its access list (left null when it has none). From the one open as `fd`,
// or from `path` (links followed) when it is not null. False, with errno
// set, when either cannot be read.
bool ReadAccess(int fd, const char* path, struct stat* st, Acl* acl) {
  if ((path ? stat(path, st) : fstat(fd, st)) != 0) return false;
  // Most have no list: asking for its size alone tells, in one call.
  const ssize_t size =
      path ? getxattr(path, kAccessAclName, nullptr, 0) : fgetxattr(fd, kAccessAclName, nullptr, 0);
  if (size < 0) return errno == ENODATA || errno == EOPNOTSUPP;
  acl->reset(path ? acl_get_file(path, ACL_TYPE_ACCESS) : acl_get_fd(fd));
  return *acl != nullptr;
}

// What `uid`, running with `groups`, may do (rwx as 7) with a file of
// status `st` and access list `acl` (null: none).
mode_t PermissionsIn(const struct stat& st, acl_t acl, uid_t uid,
                     const std::vector<gid_t>& groups) {
  if (uid == 0) return 7;
  if (st.st_uid == uid) return (st.st_mode >> 6) & 7;
  const auto member = [&groups](unsigned long gid) {
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
  };
  const bool owning_group = member(st.st_gid);
  const mode_t other = st.st_mode & 7;
  if (!acl) return owning_group ? (st.st_mode >> 3) & 7 : other;
  // The kernel's order: a named user entry, else the union of the group
  // entries that match (owning group, named groups), else others; the
  // first two bounded by the mask.
  mode_t mask = 7, named_user = 0, group = 0;
  bool user_named = false, group_matched = false;
  ForEachEntry(acl, [&](acl_entry_t entry, acl_tag_t tag, mode_t perms) {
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

std::string PermText(mode_t bits) {
  return {(bits & 4) ? 'r' : '-', (bits & 2) ? 'w' : '-', (bits & 1) ? 'x' : '-'};
}

// The default access list of a folder that receives compiled files. The web
// server's compiled files stay readable for this user as far as their group
// bits allow: the list names this user, and never the web server, so that
// what the web server writes gives it nothing more either. With a default
// list the file-creation mask `umask` no longer applies, so its entries
// stand in for it. Null, with errno set, when it cannot be made.
Acl DefaultAcl(mode_t umask) {
  std::string text = "u::" + PermText(~umask >> 6);
  if (geteuid() != 0) text += ",u:" + std::to_string(geteuid()) + ":rwx";
  text += ",g::" + PermText(~umask >> 3) + ",m::rwx,o::" + PermText(~umask);
  return Acl(acl_from_text(text.c_str()));
}

// The place `relative` ("" for the folder itself) below the folder `root`.
std::string Below(const std::string& root, std::string_view relative) {
  std::string path = root;
  if (!relative.empty()) path.append("/").append(relative);
  return path;
}

// The folder "a/b" of the file "a/b/c.php"; "" for a file at the top.
std::string_view FolderOf(std::string_view relative_path) {
  const size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
}

// The folders of the copy that GiveWebServerAccess gives entries, with the
// folders on the way to them, as a tree: each is then opened once, from its
// parent, and given its entries only after everything below it.
class AccessTree {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Node {
    std::string_view path;  // below the output folder; "" for it
    const MadeFolders::Folder* made;
    size_t parent;
    std::vector<size_t> children;
    std::vector<mode_t> bits;  // bits[w]: writers.uids[w]'s entry, kNamed when it gets one
    // closing[w]: an entry without rights for writer w if the copy lets it
    // search there
    std::vector<char> closing;
    std::vector<char> way;  // way[w]: writer w can reach it in the site
    bool receiving = false;
    bool walked = false;  // it or a folder below it gets an entry
  };

  AccessTree(const MadeFolders& made, size_t writers) : made_(made), writers_(writers) {}

  std::vector<Node>& nodes() { return nodes_; }

  // The folder `path`, added with the folders on its way when it is new.
  // `path` must outlive this.
  size_t At(std::string_view path) {
    if (auto found = index_.find(path); found != index_.end()) return found->second;
    const size_t parent = path.empty() ? kNone : At(FolderOf(path));
    const MadeFolders::Folder* made = made_.Find(std::string(path));
    Node node{path,
              made,
              parent,
              {},
              std::vector<mode_t>(writers_),
              std::vector<char>(writers_),
              std::vector<char>(writers_)};
    for (size_t w = 0; w < writers_; ++w) {
      // A folder the web server cannot search in the site keeps it out of
      // everything below, in the copy as in the site.
      const bool way = made && w < made->reach.size() && (made->reach[w] & 1) != 0 &&
                       (parent == kNone || nodes_[parent].way[w] != 0);
      node.way[w] = way ? 1 : 0;
    }
    const size_t at = nodes_.size();
    nodes_.push_back(std::move(node));
    if (parent != kNone) nodes_[parent].children.push_back(at);
    index_.emplace(path, at);
    return at;
  }

  bool Has(std::string_view path) const { return index_.count(path) != 0; }
  Node* Find(std::string_view path) {
    auto found = index_.find(path);
    return found == index_.end() ? nullptr : &nodes_[found->second];
  }

 private:
  const MadeFolders& made_;
  size_t writers_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string_view, size_t> index_;
};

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
  Acl acl;
  if (!ReadAccess(-1, path.c_str(), &st, &acl)) return 0;
  return PermissionsIn(st, acl.get(), uid, groups);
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

int MadeFolders::Add(int source_fd, int folder_fd, const std::string& relative_path,
                     bool through_link) {
  struct stat st;
  if (fstat(folder_fd, &st) != 0) return errno;
  Folder folder{st.st_dev, st.st_ino, {}};
  const Folder* parent =
      through_link || relative_path.empty() ? nullptr : Find(std::string(FolderOf(relative_path)));
  if (parent) {
    // Opened by its name in its parent: it lies where its parent lies, so
    // the web server gets there exactly when it can search the parent.
    struct stat source;
    Acl acl;
    if (!ReadAccess(source_fd, nullptr, &source, &acl)) return errno;
    for (size_t w = 0; w < writers_.uids.size(); ++w) {
      const bool way = w < parent->reach.size() && (parent->reach[w] & 1) != 0;
      folder.reach.push_back(
          way ? PermissionsIn(source, acl.get(), writers_.uids[w], writers_.groups[w]) : 0);
    }
  } else {
    // The folder the copy read, wherever it lies: whatever takes its name
    // in the site later says nothing about what was copied.
    const std::string source = "/proc/self/fd/" + std::to_string(source_fd);
    std::lock_guard<std::mutex> hold(sites_lock_);
    for (const auto& site : sites_) folder.reach.push_back(site->Reach(source));
  }
  made_[relative_path] = std::move(folder);
  return 0;
}

int MadeFolders::CloseFileOutOfReach(int source_folder_fd, const std::string& name, int source_fd,
                                     int copy_fd, bool through_link) {
  // The file of that name in its folder is as reachable as that folder,
  // which the folder's copy already says.
  if (sites_.empty() || !through_link) return 0;
  struct stat named, opened;
  if (fstatat(source_folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(named.st_mode) && fstat(source_fd, &opened) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino) {
    return 0;
  }
  // Reached through a link: the folder the file really lies in decides.
  char* real = realpath(("/proc/self/fd/" + std::to_string(source_fd)).c_str(), nullptr);
  // "" when it cannot be told: closed then.
  std::string folder = real ? std::string(FolderOf(real)) : std::string();
  if (real && folder.empty()) folder = "/";
  free(real);
  std::vector<mode_t> bits(sites_.size(), 0);
  bool close_it = false;
  {
    std::lock_guard<std::mutex> hold(sites_lock_);
    for (size_t w = 0; w < sites_.size(); ++w) {
      if (folder.empty() || (sites_[w]->Reach(folder) & 1) == 0) {
        bits[w] = kNamed;
        close_it = true;
      }
    }
  }
  if (!close_it) return 0;
  acl_t list = acl_get_fd(copy_fd);
  const int error = list ? AddUserEntries(copy_fd, &list, writers_.uids, bits) : errno;
  acl_free(list);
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

namespace {

// Gives the folders of `tree` their entries, each once it is open and
// checked to be the folder the copy made there.
class AccessGiver {
 public:
  AccessGiver(AccessTree* tree, const WebServerWriters& writers, acl_t inherited)
      : tree_(tree), writers_(writers), inherited_(inherited) {}

  // Gives the folder `at`, open as `fd` with status `st`, and everything
  // below it their entries, deepest first: no folder is writable for the
  // web server while a path through it is still to be walked. Returns 0, or
  // the system's reason, with the folder it was about in `failed`.
  int Give(size_t at, int fd, const struct stat& st, size_t* failed) {
    // The tree grows no more: the children stay where they are.
    const std::vector<size_t>& children = tree_->nodes()[at].children;
    for (const size_t child : children) {
      const AccessTree::Node& node = tree_->nodes()[child];
      // Never opened: a folder that is not in the copy at all, say.
      if (!node.walked) continue;
      const size_t slash = node.path.rfind('/');
      const std::string name(slash == std::string_view::npos ? node.path
                                                             : node.path.substr(slash + 1));
      const int child_fd =
          openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0) {
        *failed = child;
        return errno;
      }
      struct stat child_st;
      int error = fstat(child_fd, &child_st) != 0 ? errno : 0;
      if (error == 0 && (!node.made || node.made->device != child_st.st_dev ||
                         node.made->inode != child_st.st_ino)) {
        error = ESTALE;
      }
      if (error == 0) {
        error = Give(child, child_fd, child_st, failed);
      } else {
        *failed = child;
      }
      close(child_fd);
      if (error != 0) return error;
    }
    const int error = Apply(tree_->nodes()[at], fd, st);
    if (error != 0) *failed = at;
    return error;
  }

 private:
  int Apply(AccessTree::Node& node, int fd, const struct stat& st) {
    const size_t writers = writers_.uids.size();
    bool any = false;
    for (size_t w = 0; w < writers; ++w) any |= (node.bits[w] & kNamed) != 0 || node.closing[w];
    if (!any) return 0;  // only on the way to others
    // A plain handle: acl_create_entry and acl_calc_mask may move the list.
    acl_t list = nullptr;
    if (fgetxattr(fd, kAccessAclName, nullptr, 0) >= 0) {
      list = acl_get_fd(fd);
    } else if (errno == ENODATA) {
      list = acl_from_mode(st.st_mode);
    }
    if (!list) return errno;
    bool named = false;
    for (size_t w = 0; w < writers; ++w) {
      // Nothing to close where the copy's mode keeps the web server out.
      if (node.closing[w] && (node.bits[w] & kNamed) == 0 &&
          (PermissionsIn(st, list, writers_.uids[w], writers_.groups[w]) & 1) != 0) {
        node.bits[w] = kNamed;
      }
      named |= (node.bits[w] & kNamed) != 0;
    }
    mode_t mask = (st.st_mode >> 3) & 7;
    int error = named ? AddUserEntries(fd, &list, writers_.uids, node.bits, &mask) : 0;
    acl_free(list);
    // The sticky bit: the web server may add files but not replace, rename
    // or delete what the copy made. chmod sets the mask from the group
    // bits: they are given the mask just set.
    if (error == 0 && node.receiving &&
        (fchmod(fd, (st.st_mode & 07707) | (mask << 3) | S_ISVTX) != 0 ||
         acl_set_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACL_TYPE_DEFAULT,
                      inherited_) != 0)) {
      error = errno;
    }
    return error;
  }

  AccessTree* tree_;
  const WebServerWriters& writers_;
  acl_t inherited_;  // what receiving folders hand down
};

}  // namespace

void GiveWebServerAccess(const OpenFolder& output, const std::string& output_path,
                         const MadeFolders& made, const std::vector<std::string>& checked,
                         const WebServerWriters& writers) {
  // The web server runs as this user, or as root: it can write already.
  if (writers.uids.empty()) return;
  const size_t writer_count = writers.uids.size();
  AccessTree tree(made, writer_count);
  const size_t top = tree.At("");
  // Each folder that receives compiled files, once: the list has a
  // folder's files one after the other.
  std::string_view last_folder;
  for (size_t i = 0; i < checked.size(); ++i) {
    const std::string_view folder = FolderOf(checked[i]);
    if (i != 0 && folder == last_folder) continue;
    last_folder = folder;
    const size_t at = tree.At(folder);
    std::vector<AccessTree::Node>& nodes = tree.nodes();
    for (size_t w = 0; w < writer_count; ++w) {
      if (!nodes[at].way[w]) continue;
      // Reading and searching as in the site on the way there; writing
      // only where the compiled files go. A folder named already has all
      // above it named.
      for (size_t up = at; up != AccessTree::kNone && (nodes[up].bits[w] & kNamed) == 0;
           up = nodes[up].parent) {
        nodes[up].bits[w] |= kNamed | (nodes[up].made->reach[w] & 5);
      }
      nodes[at].bits[w] |= 3;
      nodes[at].receiving = true;
    }
  }
  // A folder the copy made from one the web server cannot reach in the
  // site, through a link to a private place say, may have a mode that lets
  // it in: an entry without rights closes it, and all below it.
  for (const auto& [relative, folder] : made.All()) {
    for (size_t w = 0; w < writer_count; ++w) {
      if (w < folder.reach.size() && (folder.reach[w] & 1) != 0) continue;
      const AccessTree::Node* planned = tree.Find(relative);
      if (planned && (planned->bits[w] & kNamed) != 0) continue;
      if (!relative.empty()) {
        const MadeFolders::Folder* parent = made.Find(std::string(FolderOf(relative)));
        if (!parent || w >= parent->reach.size() || (parent->reach[w] & 1) == 0) continue;
      }
      tree.nodes()[tree.At(relative)].closing[w] = 1;
    }
  }

  // A folder is created after the one it lies in: from the last one up,
  // each tells its parent whether it is to be walked.
  std::vector<AccessTree::Node>& nodes = tree.nodes();
  for (size_t at = nodes.size(); at-- > 0;) {
    AccessTree::Node& node = nodes[at];
    for (size_t w = 0; w < writer_count; ++w) {
      node.walked |= (node.bits[w] & kNamed) != 0 || node.closing[w] != 0;
    }
    if (node.walked && node.parent != AccessTree::kNone) nodes[node.parent].walked = true;
  }
  struct stat st;
  size_t failed = top;
  int error = fstat(output.fd(), &st) != 0 ? errno : 0;
  const Acl inherited = DefaultAcl(writers.umask);
  if (error == 0 && !inherited) error = errno;
  if (error == 0) {
    error = AccessGiver(&tree, writers, inherited.get()).Give(top, output.fd(), st, &failed);
  }
  // A file system without access lists (vfat, exFAT, some network mounts)
  // gives access by its mount options alone: there is nothing to add, here
  // or on any other folder of the copy.
  if (error == EOPNOTSUPP || error == 0) return;
  throw MakeFileError("Cannot give the web server access to folder",
                      Below(output_path, tree.nodes()[failed].path), error);
}

}  // namespace quillmark
