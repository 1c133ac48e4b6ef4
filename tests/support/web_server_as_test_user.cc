// The unit and window tests run their commands without a web server: there
// the web server is taken to run as the test's own user, so output folders
// are made as they would be for a user whose web server runs as them. The
// end-to-end test puts the real search back for itself.
#include <unistd.h>

#include "core/web_server_access.h"

namespace {

quillmark::WebServerUsers TestUserRunsTheWebServer() {
  quillmark::WebServerUsers users;
  users.found = true;
  users.uids.push_back(geteuid());
  return users;
}

const bool kInstalled = [] {
  quillmark::SetWebServerUserFinder(&TestUserRunsTheWebServer);
  return true;
}();

}  // namespace
