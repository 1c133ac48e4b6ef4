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
WebServerUsers FindWebServerUsers(const std::string& proc_root = "/proc");

using WebServerUserFinder = WebServerUsers (*)();

/// Replaces the way the web server's users are found and returns the one
/// before. For tests that run commands without a web server.
WebServerUserFinder SetWebServerUserFinder(WebServerUserFinder finder);

/// Gives every user the running web server works as (but for this process's
/// own user) write access to the freshly made output folder open as
/// `folder_fd` and, by its default ACL, to everything made in it later. The
/// default ACL gives the owning group and others no more than the process's
/// file-creation mask would, and this user a named entry, so that files the
/// web server makes stay readable for them as far as their group bits allow.
/// When no web server runs, says so with a message box, removes the (still
/// empty) folder `path` and returns false; when the ACL cannot be set,
/// removes the folder and throws a FileError.
bool GiveWebServerWriteAccess(int folder_fd, const std::string& path, Dialogs& ui);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_WEB_SERVER_ACCESS_H_
