#include "tests/support/stand_in_firefox.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace testing_support {

StandInFirefox::StandInFirefox(const std::string& extra_script) {
  const std::string log = temp_ / "starts";
  const std::string done = temp_ / "finished";
  WriteFile(temp_ / "bin/firefox",
            "#!/bin/sh\n"
            "rm -f '" +
                done +
                "'\n"
                "for arg in \"$@\"; do printf '%s\\0' \"$arg\" >> '" +
                log +
                "'; done\n"
                "printf '\\n' >> '" +
                log + "'\n" + extra_script +
                "\n"
                "touch '" +
                done + "'\n");
  chmod((temp_ / "bin/firefox").c_str(), 0755);
  const char* path = getenv("PATH");
  had_path_ = path != nullptr;
  if (path) saved_path_ = path;
  setenv("PATH", (temp_ / "bin:" + saved_path_).c_str(), 1);
}

StandInFirefox::~StandInFirefox() {
  if (had_path_) {
    setenv("PATH", saved_path_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

std::vector<std::vector<std::string>> StandInFirefox::Starts() const {
  std::vector<std::vector<std::string>> starts;
  if (!Exists(temp_ / "starts")) return starts;
  std::string log = ReadFile(temp_ / "starts");
  std::vector<std::string> current;
  std::string arg;
  for (char c : log) {
    if (c == '\0') {
      current.push_back(arg);
      arg.clear();
    } else if (c == '\n' && arg.empty()) {
      starts.push_back(current);
      current.clear();
    } else {
      arg += c;
    }
  }
  return starts;
}

bool StandInFirefox::Finished() const { return Exists(temp_ / "finished"); }

}  // namespace testing_support
