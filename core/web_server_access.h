// Write access for the local web server to the output folders Quillmark
// makes, and to nothing else: the web server's PHP writes the compiled files
// into the copy, but the user's own sites stay closed to it.
#ifndef QUILLMARK_CORE_WEB_SERVER_ACCESS_H_
#define QUILLMARK_CORE_WEB_SERVER_ACCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/user_interface.h"

namespace quillmark {

inline constexpr char kWebServerNotFoundMessage[] =
    "Cannot tell which user the web server runs as: no web server is running. "
    "Start the web server and compile again.";

/// The running web servers that may run PHP, as seen in `proc_root`.
struct WebServerUsers {
  /// True when at least one such process was seen.
  bool found = false;
  /// The users other than root that they run as, each once, in order.
  std::vector<uid_t> uids;
};

/// Looks through the processes in `proc_root` for web servers that run PHP
/// (Apache as apache2 or httpd, lighttpd, php-fpm, php-cgi, PHP's own
/// server) and collects the users their processes run as. Root is left out:
/// it is the user of a web server's parent process, which serves nothing.
/// A process of another ordinary user (uid 1000 and up) is not counted:
/// anyone can start a program by one of these names.
WebServerUsers FindWebServerUsers(const std::string& proc_root = "/proc");

using WebServerUserFinder = WebServerUsers (*)();

/// Replaces the way the web server's users are found and returns the one
/// before. For tests that run commands without a web server.
WebServerUserFinder SetWebServerUserFinder(WebServerUserFinder finder);

/// The users the web server writes as, who get write access to the folders
/// of the copy, and the file-creation mask they were found under.
struct WebServerWriters {
  std::vector<uid_t> uids;
  mode_t umask = 022;
};

/// Gives every user the running web server works as (but for this process's
/// own user and root), listed in `writers`, write access to the freshly made
/// output folder open as `folder_fd`. Its default ACL names only this user,
/// so that the web server's files stay readable for them as far as their
/// group bits allow, and gives the owning group and others no more than the
/// process's file-creation mask would; each folder made in it later gets
/// the web server's entry through GiveFolderToWebServer. When no web server
/// runs, says so with a message box, removes the (still empty) folder `path`
/// and returns false; when the ACL cannot be set, removes the folder and
/// throws a FileError.
bool GiveWebServerWriteAccess(int folder_fd, const std::string& path, Dialogs& ui,
                              WebServerWriters* writers);

/// Gives `writers` read, write and search access to the folder open as
/// `folder_fd`, beside what its mode gives. Returns 0, or the system's
/// reason for a failure. Does nothing when `writers` is empty.
int GiveFolderToWebServer(int folder_fd, const WebServerWriters& writers);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_WEB_SERVER_ACCESS_H_
