// A stand-in for the browser: a "firefox" script in a temporary folder put
// first on PATH, which records the arguments it was started with and, when
// asked, fetches its URL from a local test web server.
#ifndef QUILLMARK_TESTS_SUPPORT_STAND_IN_FIREFOX_H_
#define QUILLMARK_TESTS_SUPPORT_STAND_IN_FIREFOX_H_

#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace testing_support {

class StandInFirefox {
 public:
  /// `extra_script` is shell text run after the arguments are recorded (the
  /// URL is in "$1"), for example a fetch or a sleep.
  explicit StandInFirefox(const std::string& extra_script = "");
  ~StandInFirefox();  // restores PATH

  /// The argument lists of every start so far, in order.
  std::vector<std::vector<std::string>> Starts() const;
  /// True once the last started script ran to its end.
  bool Finished() const;
  const std::string& folder() const { return temp_.path(); }

 private:
  TempFolder temp_;
  std::string saved_path_;
  bool had_path_ = false;
};

/// Shell text for `extra_script` that loads the URL as Firefox would from
/// the test's web server on `port` (in place of port 80): following HTTP
/// redirects (at most 20 in a row) and <meta http-equiv="refresh"> hand-overs
/// to the next page. The last page goes to `page`; each URL loaded, one a
/// line, to `page` + ".urls".
std::string LoadLikeFirefox(int port, const std::string& page);

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_STAND_IN_FIREFOX_H_
