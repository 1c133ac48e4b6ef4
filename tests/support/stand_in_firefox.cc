/*
 * Puts a shell script named firefox first on PATH and learns from two files in temp_ what it did:
 * "starts" collects the arguments and "finished" exists once a run reached its end. Starts() must
 * parse exactly the format the script writes. PATH belongs to the whole process, so every command
 * started while the object lives sees the change.
 */
#include "tests/support/stand_in_firefox.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <utility>

namespace testing_support {

StandInFirefox::StandInFirefox(const std::string& extra_script) {
  const std::string log = temp_ / "starts";
  const std::string done = temp_ / "finished";
  // Each argument is logged with a NUL after it and each start ends with a newline. "finished" is
  // removed first, so that it speaks for the latest start and not for an earlier one.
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
  // Tells an unset PATH from an empty one, so that the destructor can restore either.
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
      // A newline right after a NUL ends a start, while one after other characters belongs to the
      // argument: "a\0b\nc\0\n" is one start with the arguments "a" and "b\nc".
      starts.push_back(current);
      current.clear();
    } else {
      arg += c;
    }
  }
  return starts;
}

bool StandInFirefox::Finished() const { return Exists(temp_ / "finished"); }

std::string LoadLikeFirefox(int port, const std::string& page) {
  std::string script = R"sh(url="$1"
: > 'PAGE.urls'
for n in $(seq 100); do
  printf '%s\n' "$url" >> 'PAGE.urls'
  curl -s -L --max-redirs 20 --max-time 20 --connect-to localhost:80:127.0.0.1:PORT "$url" \
    > 'PAGE' || break
  next=$(sed -n 's/.*<meta http-equiv="refresh" content="[0-9]*; *url=\([^"]*\)".*/\1/p' \
    'PAGE' | head -n 1 | sed 's/&amp;/\&/g')
  [ -n "$next" ] || break
  case "$next" in
    http://*) url="$next" ;;
    /*) url="http://localhost$next" ;;
    *) url="${url%%\?*}"; url="${url%/*}/$next" ;;
  esac
done
)sh";
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"PAGE", page}, {"PORT", std::to_string(port)}}) {
    // Moving on by the length of the inserted text keeps a `page` that itself contains "PAGE" from
    // being replaced without end.
    for (size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += to.size()) {
      script.replace(at, from.size(), to);
    }
  }
  return script;
}

}  // namespace testing_support
