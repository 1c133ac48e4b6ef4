#include "tests/support/php5_bcompiler.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "tests/support/temp_folder.h"

namespace testing_support {

namespace {

const std::string kDir = QUILLMARK_PHP5_DIR;

// True when `command` exits 0 (run through the shell, quiet).
bool Succeeds(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder of PHP 5.4 that `user` can run. The build folder may lie below
// a folder the web server's user cannot enter (a clone in root's home): then
// a copy in a temporary folder that everyone may enter, made once and
// removed when the tests end.
std::string Php5DirFor(const std::string& user) {
  if (geteuid() != 0) return kDir;
  if (Succeeds("setpriv --reuid=" + user + " --regid=" + user + " --init-groups test -x '" + kDir +
               "/bin/php'")) {
    return kDir;
  }
  static std::unique_ptr<TempFolder> copy;
  if (!copy) {
    copy = std::make_unique<TempFolder>();
    chmod(copy->path().c_str(), 0755);
    Succeeds("cp -a '" + kDir + "' '" + copy->path() + "/php54-bc'");
  }
  return copy->path() + "/php54-bc";
}

std::vector<std::string> CommandIn(const std::string& dir, bool with_bcompiler) {
  // Unpacked away from the prefix it was built for, it must be told where
  // its extension is; -n keeps any php.ini away.
  std::vector<std::string> command = {dir + "/bin/php", "-n", "-d", "date.timezone=UTC"};
  if (with_bcompiler) {
    command.insert(command.end(),
                   {"-d", "extension_dir=" + dir + "/lib/php/extensions/no-debug-non-zts-20100525",
                    "-d", "extension=bcompiler-fixed.so"});
  }
  return command;
}

}  // namespace

std::string Php5Missing() {
  if (!kDir.empty() && access((kDir + "/bin/php").c_str(), X_OK) == 0) return "";
  return "PHP 5.4 with bcompiler is not at hand: no " + std::string(QUILLMARK_PHP5_ARCHIVE) +
         " when the build was configured (set QUILLMARK_PHP5_BCOMPILER to the archive)";
}

std::vector<std::string> Php5Command(bool with_bcompiler) {
  return CommandIn(kDir, with_bcompiler);
}

Php5WebServer::Php5WebServer(const std::string& document_root, const std::string& user) {
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"};
  }
  for (const std::string& arg : CommandIn(Php5DirFor(user), true)) argv.push_back(arg);
  argv.insert(argv.end(), {"-S", "127.0.0.1:" + std::to_string(port()), "-t", document_root});
  Start(argv, "", false);
}

bool IsBcompilerByteCode(const std::string& bytes) {
  return bytes.compare(0, 21, std::string("\x10\0\0\0\0\0\0\0bcompiler v0.", 21)) == 0;
}

}  // namespace testing_support
