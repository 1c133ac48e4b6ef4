#include "tests/support/php5_bcompiler.h"

#include <unistd.h>

namespace testing_support {

namespace {

const std::string kDir = QUILLMARK_PHP5_DIR;

}  // namespace

std::string Php5Missing() {
  if (!kDir.empty() && access((kDir + "/bin/php").c_str(), X_OK) == 0) return "";
  return "PHP 5.4 with bcompiler is not at hand: no " + std::string(QUILLMARK_PHP5_ARCHIVE) +
         " when the build was configured (set QUILLMARK_PHP5_BCOMPILER to the archive)";
}

std::vector<std::string> Php5Command(bool with_bcompiler) {
  // Unpacked away from the prefix it was built for, it must be told where
  // its extension is; -n keeps any php.ini away.
  std::vector<std::string> command = {kDir + "/bin/php", "-n", "-d", "date.timezone=UTC"};
  if (with_bcompiler) {
    command.insert(command.end(),
                   {"-d", "extension_dir=" + kDir + "/lib/php/extensions/no-debug-non-zts-20100525",
                    "-d", "extension=bcompiler-fixed.so"});
  }
  return command;
}

Php5WebServer::Php5WebServer(const std::string& document_root, const std::string& user) {
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"};
  }
  for (const std::string& arg : Php5Command(true)) argv.push_back(arg);
  argv.insert(argv.end(), {"-S", "127.0.0.1:" + std::to_string(port()), "-t", document_root});
  Start(argv, "", false);
}

bool IsBcompilerByteCode(const std::string& bytes) {
  return bytes.compare(0, 21, std::string("\x10\0\0\0\0\0\0\0bcompiler v0.", 21)) == 0;
}

}  // namespace testing_support
