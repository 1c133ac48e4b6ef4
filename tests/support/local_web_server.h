// The user's local web server, for tests: either PHP's built-in server or a
// private Apache 2 with mod_php. Each serves a document root on a free
// loopback port with a PHP file prepended to every script, and is stopped
// (by its process id) when the object goes.
#ifndef QUILLMARK_TESTS_SUPPORT_LOCAL_WEB_SERVER_H_
#define QUILLMARK_TESTS_SUPPORT_LOCAL_WEB_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class LocalWebServer {
 public:
  virtual ~LocalWebServer();
  LocalWebServer(const LocalWebServer&) = delete;
  LocalWebServer& operator=(const LocalWebServer&) = delete;

  /// True while the server accepts connections on port().
  bool running() const;
  int port() const { return port_; }
  /// What the server said about its start and its requests, for a failing
  /// test's message.
  virtual std::string Log() const { return ""; }

 protected:
  LocalWebServer();
  /// Starts `argv` with stdout and stderr to `output` (/dev/null when empty),
  /// in a session of its own when `own_session`, and waits until it accepts
  /// connections on port() or ends.
  void Start(const std::vector<std::string>& argv, const std::string& output, bool own_session);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool own_session_ = false;
};

/// `php -S` serving `document_root`; PHP runs as the current user.
class PhpBuiltInWebServer : public LocalWebServer {
 public:
  PhpBuiltInWebServer(const std::string& document_root, const std::string& prepend);
};

/// /usr/sbin/apache2 with mod_php (prefork), configured only by a file of
/// its own in `server_root`, which also holds its pid file, logs and locks.
/// PHP runs as `user` when the test runs as root; otherwise Apache cannot
/// change its user and PHP runs as the current user. Nothing of the system's
/// own Apache configuration or service is used.
class ApacheWebServer : public LocalWebServer {
 public:
  ApacheWebServer(const std::string& server_root, const std::string& document_root,
                  const std::string& prepend, const std::string& user);
  std::string Log() const override;
  /// True when mod_php for Apache is installed.
  static bool Available();

 private:
  std::string server_root_;
};

/// True when something accepts connections on 127.0.0.1:`port`.
bool AcceptsOnLoopback(int port);

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_LOCAL_WEB_SERVER_H_
