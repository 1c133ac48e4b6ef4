// Access for the local web server to what it needs of the output folders
// Quillmark makes, and to nothing else: the web server's PHP writes the
// compiled files into the copy, but what the site keeps from it stays kept,
// and the user's own sites stay closed to it.
#ifndef QUILLMARK_CORE_WEB_SERVER_ACCESS_H_
#define QUILLMARK_CORE_WEB_SERVER_ACCESS_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/folder_reader.h"
#include "core/user_interface.h"

namespace quillmark {

inline constexpr char kWebServerNotFoundMessage[] =
    "Cannot tell which user the web server runs as: no web server is running. "
    "Start the web server and compile again.";
inline constexpr char kPhpNotRunningMessage[] =
    "Cannot tell which user PHP runs as: the web server runs, but PHP (php-fpm) is not running. "
    "Start PHP (php-fpm) and compile again.";
inline constexpr char kPhpRunsAsAnotherPersonMessage[] =
    "PHP runs only as another person's account, and Quillmark gives no access to another "
    "person's account. Run PHP (the php-fpm pool) as the web server's user, such as www-data, "
    "and compile again.";

/// The user ids of ordinary (login) accounts: UID_MIN to UID_MAX of
/// login.defs. Every other account is a system account.
struct OrdinaryUids {
  uid_t first = 1000;
  uid_t last = 60000;
};

/// Reads UID_MIN and UID_MAX from `login_defs`; what it does not say (or a
/// missing file) keeps Debian's defaults, 1000 and 60000.
OrdinaryUids ReadOrdinaryUids(const std::string& login_defs = "/etc/login.defs");

/// The running web servers, as seen in `proc_root`.
struct WebServerUsers {
  /// True when a process that runs PHP was seen as root, as a system
  /// account or as this user.
  bool found = false;
  /// The users other than root that those processes run as, each once, in
  /// order.
  std::vector<uid_t> uids;
  /// groups[i]: the groups (effective first) the processes of uids[i] run
  /// with; missing or empty when not known.
  std::vector<std::vector<gid_t>> groups;
  /// A web server that runs no PHP itself (nginx) runs.
  bool serves_without_php = false;
  /// PHP runs as another person's ordinary account.
  bool php_of_another_person = false;
};

/// Looks through the processes in `proc_root` for web servers that run PHP
/// (Apache as apache2 or httpd, lighttpd, php-fpm, php-cgi, PHP's own
/// server), and for nginx, and collects the users (and their groups) the
/// PHP processes run as. Root is left out: it is the user of a web server's
/// parent process, which serves nothing. A process of another ordinary
/// user (see `login_defs`) is not taken for the web server: anyone can
/// start a program by one of these names.
/// php-fpm with idle workers stopped (pm = ondemand) runs only its master,
/// as root: the users its pools run as are then read from the pools'
/// configuration below `php_root` (`user =` and `group =` of
/// <version>/fpm/pool.d/*.conf).
WebServerUsers FindWebServerUsers(const std::string& proc_root = "/proc",
                                  const std::string& login_defs = "/etc/login.defs",
                                  const std::string& php_root = "/etc/php");

/// The message that says why `users` gives no one to compile with, or
/// nullptr when it does.
const char* WebServerProblem(const WebServerUsers& users);

using WebServerUserFinder = WebServerUsers (*)();

/// Replaces the way the web server's users are found and returns the one
/// before. For tests that run commands without a web server.
WebServerUserFinder SetWebServerUserFinder(WebServerUserFinder finder);

/// The users the web server writes as (but for this process's own user and
/// root), with their groups, and the file-creation mask they were found
/// under.
struct WebServerWriters {
  std::vector<uid_t> uids;
  std::vector<std::vector<gid_t>> groups;  // groups[i] belong to uids[i]
  mode_t umask = 022;
};

/// Finds the users the running web server works as, before anything is
/// copied into the freshly made (empty) output folder `path`. When none can
/// be used, says why with a message box, removes the folder and returns
/// false.
bool FindWebServerWriters(const std::string& path, Dialogs& ui, WebServerWriters* writers);

class SiteReach;

/// The folders a copy made, by their paths below the output folder ("" for
/// the output folder itself), so that they are found again as exactly the
/// folders made, each with what every writer may do in its source, judged
/// from the source folder as the copy opened it.
///
/// Add is called on one thread (the copy's walk), CloseFileOutOfReach from
/// several at once: what both use to judge a place reached through a link
/// is kept under a lock; a folder or file met by its own name takes none.
/// Find and All are for when the copy is done.
class MadeFolders {
 public:
  struct Folder {
    dev_t device;
    ino_t inode;
    std::vector<mode_t> reach;  // reach[w]: writers.uids[w]'s bits in the source; 0: out of reach
  };

  /// `writers` must outlive this.
  explicit MadeFolders(const WebServerWriters& writers);
  ~MadeFolders();
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

  /// Records the folder open as `folder_fd` at `relative_path`, the copy of
  /// the folder open as `source_fd` (not an O_PATH descriptor: its access
  /// list is read from it). With `through_link` false the source was opened
  /// by its own name in the source of the folder recorded at the parent
  /// path, and lies where that one lies: it is judged from the parent's
  /// reach and its own access alone. Otherwise (a link, the top, or a
  /// parent not recorded) its real place is looked up and every folder on
  /// the way judged. Returns 0, or the system's reason why it could not be
  /// looked at.
  int Add(int source_fd, int folder_fd, const std::string& relative_path, bool through_link);
  /// Closes the copy open as `copy_fd` to each writer that cannot reach the
  /// folder its source really lies in, where the source (open as
  /// `source_fd`) was not the file `name` of the folder `source_folder_fd`
  /// itself but reached through a link. With `through_link` false it was
  /// that file, as reachable as its folder, and nothing is done. Returns 0,
  /// or the system's reason.
  int CloseFileOutOfReach(int source_folder_fd, const std::string& name, int source_fd, int copy_fd,
                          bool through_link);
  /// The folder at `relative_path`, or nullptr.
  const Folder* Find(const std::string& relative_path) const;
  const std::unordered_map<std::string, Folder>& All() const { return made_; }

 private:
  const WebServerWriters& writers_;
  std::mutex sites_lock_;                          // over sites_, whose caches fill as they judge
  std::vector<std::unique_ptr<SiteReach>> sites_;  // one per writer
  std::unordered_map<std::string, Folder> made_;   // written by Add alone
};

/// Once the copy is complete, gives `writers` what compiling the
/// `checked` files needs in the copy open as `output`
/// (`output_path` for messages), whose folders are recorded in `made`:
/// write and search access, with the sticky bit, to each folder that
/// receives a compiled file; search access to the folders on the way; and
/// only where the site let them reach that folder when it was copied. A
/// folder they could not reach in the site (a link to a private place) is
/// closed to them in the copy, whatever its mode says. Each folder is opened
/// once, from the folder it lies in, and must be the one the copy made there
/// (ESTALE otherwise); it gets its entries only after every folder below it,
/// so that none is writable for the web server while a way through it is
/// still to be walked. Throws a FileError when access cannot be given; on a
/// file system without access lists nothing is added.
void GiveWebServerAccess(const OpenFolder& output, const std::string& output_path,
                         const MadeFolders& made, const std::vector<std::string>& checked,
                         const WebServerWriters& writers);

/// What `uid`, running with `groups`, may do (rwx as 7) with the file or
/// folder at `path`, as its owner, mode, group and access list say; 0 when
/// it cannot be looked at.
mode_t PermissionsOf(const std::string& path, uid_t uid, const std::vector<gid_t>& groups);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_WEB_SERVER_ACCESS_H_
