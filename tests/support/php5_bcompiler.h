// PHP 5.4 with the real bcompiler extension, unpacked into the build folder
// from the test tooling archive, for running the compile script and the
// compiled site as a PHP 5 web server would.
#ifndef QUILLMARK_TESTS_SUPPORT_PHP5_BCOMPILER_H_
#define QUILLMARK_TESTS_SUPPORT_PHP5_BCOMPILER_H_

#include <string>
#include <vector>

#include "tests/support/local_web_server.h"

namespace testing_support {

/// Empty when PHP 5.4 is at hand; otherwise why not, for a test's skip.
std::string Php5Missing();

/// The command line of PHP 5.4 up to the script or server options: with
/// the bcompiler extension loaded, or without it (no ini file read).
std::vector<std::string> Php5Command(bool with_bcompiler);

/// True when `bytes` begin as every file bcompiler writes does: its
/// header's length as 8 bytes, then "bcompiler v0." and the version.
bool IsBcompilerByteCode(const std::string& bytes);

/// PHP 5.4's own server (`php -S`) with bcompiler serving `document_root`,
/// as `user` when the test runs as root, as the current user otherwise.
class Php5WebServer : public LocalWebServer {
 public:
  Php5WebServer(const std::string& document_root, const std::string& user);
};

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_PHP5_BCOMPILER_H_
