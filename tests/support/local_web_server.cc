/*
 * Runs a web server with PHP as a child process on a loopback port and stops it when the object is
 * destroyed. The base constructor picks the port first, so that the derived constructors can put
 * it into a command line or configuration before they call Start. Start returns once the server
 * accepts connections, has ended or has used up the wait. No constructor reports a failed start;
 * running() tells, and pid_ is positive only while there is a child to stop.
 */
#include "tests/support/local_web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/temp_folder.h"

// Handed to the child, which thus inherits the test's environment.
extern char** environ;

namespace testing_support {

namespace {

// Port 0 in the zeroed address asks the kernel to choose a free port, and getsockname reads back
// which one it took.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The port has to be released before the server can bind it.
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

// A completed connect shows that something listens on the port. The connection is closed without
// sending a byte, so no request is made.
bool AcceptsOnLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

namespace {

// Waits up to `tries` * 10 ms for `pid` to end, leaving it unreaped (so its
// id, and that of its process group, cannot be taken by another process
// yet); true when it ended.
bool Ended(pid_t pid, int tries) {
  for (int i = 0; i < tries; ++i) {
    // With WNOHANG, waitid also returns 0 while the child still runs. The zeroed si_pid tells the
    // two cases apart, as it becomes the child's id only when the child has ended.
    siginfo_t info = {};
    // An error other than an interruption, such as no such child, means there is nothing left to
    // wait for.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    if (info.si_pid == pid) return true;
    usleep(10000);
  }
  return false;
}

// glob sorts its matches, so of libphp7.4.so and libphp8.2.so the last, libphp8.2.so, is taken. No
// match gives an empty string, which Available relies on.
std::string PhpApacheModule() {
  glob_t found = {};
  std::string module;
  if (glob("/usr/lib/apache2/modules/libphp*.so", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    module = found.gl_pathv[found.gl_pathc - 1];
  }
  // The path was copied into a string above, so the matches can be released.
  globfree(&found);
  return module;
}

}  // namespace

LocalWebServer::LocalWebServer() : port_(FreeLoopbackPort()) {}

LocalWebServer::~LocalWebServer() {
  // Also essential for the calls below: kill treats 0 and negative ids as process groups, and -1
  // as nearly every process.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about 10 seconds (1000 tries of 10 ms) for an orderly end before forcing it.
  if (!Ended(pid_, 1000)) kill(pid_, SIGKILL);
  // Whatever the server started and left behind is in its own process group.
  if (own_session_) kill(-pid_, SIGKILL);
  // Reaping comes last, because until then the id still belongs to this child and the group signal
  // cannot hit a stranger.
  waitpid(pid_, nullptr, 0);
}

// The child is checked first, so another program listening on the port does not count once the
// child is known to be gone.
bool LocalWebServer::running() const { return pid_ > 0 && AcceptsOnLoopback(port_); }

void LocalWebServer::Start(const std::vector<std::string>& args, const std::string& output,
                           bool own_session) {
  // The pointers refer to the strings in args, which outlive the spawn call. The list must end
  // with a null pointer.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string sink = output.empty() ? "/dev/null" : output;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so earlier output in the file is kept.
  posix_spawn_file_actions_addopen(&actions, 1, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added: descriptor 1 must already be the sink when it is copied
  // to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Apache stops its children by signalling its whole process group: that
  // group must be its own, not the test's.
  if (own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // posix_spawnp looks for the program in PATH and returns an error number rather than setting
  // errno. On failure the id is unspecified, hence the explicit -1.
  if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Remembered for the destructor, which may signal the whole group only if the server leads one
  // of its own.
  own_session_ = own_session;
  // Polls for about 10 seconds. A server that is still silent then keeps its pid_, so the
  // destructor stops it all the same.
  for (int i = 0; i < 1000 && pid_ > 0 && !AcceptsOnLoopback(port_); ++i) {
    // This call reaps a child that has ended, so its id must be forgotten: the system may give it
    // to another process.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;  // ended without serving
      break;
    }
    usleep(10000);
  }
}

PhpBuiltInWebServer::PhpBuiltInWebServer(const std::string& document_root,
                                         const std::string& prepend) {
  // -n skips php.ini, so the machine's settings stay out of the test, and the prepended script is
  // set on the command line instead. Output is discarded, and the server stays in the test's
  // session and process group.
  Start({"php", "-n", "-d", "auto_prepend_file=" + prepend, "-S",
         "127.0.0.1:" + std::to_string(port()), "-t", document_root},
        "", false);
}

// Lets a test find out beforehand whether both the server binary and a PHP module are installed.
bool ApacheWebServer::Available() {
  return access("/usr/sbin/apache2", X_OK) == 0 && !PhpApacheModule().empty();
}

ApacheWebServer::ApacheWebServer(const std::string& server_root, const std::string& document_root,
                                 const std::string& prepend, const std::string& user)
    : server_root_(server_root) {
  const std::string modules = "/usr/lib/apache2/modules/";
  // The folder must exist before the two files below are written into it.
  MakeFolders(server_root);
  const struct passwd* account = getpwnam(user.c_str());
  // An unknown user falls back to the test's own effective group. The number goes into the
  // configuration as "Group #33", for example, which needs no group name.
  const gid_t group = account ? account->pw_gid : getegid();
  // PHPIniDir below points at this empty file, so PHP does not read the system's php.ini.
  WriteFile(server_root + "/php.ini", "");
  // Prefork, as mod_php requires. In the foreground (-D FOREGROUND) the
  // process started here is Apache's parent process, which serves through
  // children running as `user`; -X would serve from that one process,
  // still as root.
  WriteFile(server_root + "/httpd.conf", "ServerRoot \"" + server_root +
                                             "\"\n"
                                             "ServerName localhost\n"
                                             "Listen 127.0.0.1:" +
                                             std::to_string(port()) +
                                             "\n"
                                             "PidFile \"" +
                                             server_root +
                                             "/httpd.pid\"\n"
                                             "DefaultRuntimeDir \"" +
                                             server_root +
                                             "\"\n"
                                             "ErrorLog \"" +
                                             server_root +
                                             "/error.log\"\n"
                                             "LogLevel warn\n"
                                             "User " +
                                             user +
                                             "\n"
                                             "Group #" +
                                             std::to_string(group) +
                                             "\n"
                                             "LoadModule mpm_prefork_module " +
                                             modules +
                                             "mod_mpm_prefork.so\n"
                                             "LoadModule authz_core_module " +
                                             modules +
                                             "mod_authz_core.so\n"
                                             "LoadModule php_module " +
                                             PhpApacheModule() +
                                             "\n"
                                             "StartServers 1\n"
                                             "MinSpareServers 1\n"
                                             "MaxSpareServers 2\n"
                                             "PHPIniDir \"" +
                                             server_root +
                                             "\"\n"
                                             "DocumentRoot \"" +
                                             document_root +
                                             "\"\n"
                                             "<Directory \"" +
                                             document_root +
                                             "\">\n"
                                             "  Require all granted\n"
                                             "  php_admin_value auto_prepend_file \"" +
                                             prepend +
                                             "\"\n"
                                             "</Directory>\n"
                                             "<FilesMatch \"\\.php$\">\n"
                                             "  SetHandler application/x-httpd-php\n"
                                             "</FilesMatch>\n");
  // The separate session lets the destructor signal Apache's children along with their parent.
  Start({"/usr/sbin/apache2", "-f", server_root + "/httpd.conf", "-D", "FOREGROUND"},
        server_root + "/output.log", true);
}

// Startup messages come first, then the error log. A file that does not exist is skipped, so the
// log can be asked for even after a failed start.
std::string ApacheWebServer::Log() const {
  std::string log;
  for (const char* name : {"/output.log", "/error.log"}) {
    if (Exists(server_root_ + name)) log += ReadFile(server_root_ + name);
  }
  return log;
}

}  // namespace testing_support
