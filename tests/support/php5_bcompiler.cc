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

bool IsBcompilerByteCode(const std::string& bytes) {
  return bytes.compare(0, 21, std::string("\x10\0\0\0\0\0\0\0bcompiler v0.", 21)) == 0;
}

}  // namespace testing_support
