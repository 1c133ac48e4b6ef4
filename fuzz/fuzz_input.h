// What the fuzz targets share: the entry point every target defines, and how
// an input's bytes become several strings.
#ifndef QUILLMARK_FUZZ_FUZZ_INPUT_H_
#define QUILLMARK_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace quillmark_fuzz {

/// The first byte is the separator and the rest is split at every copy of
/// it, so that each string may hold any byte, NUL included, but the one the
/// input chose to split on. An empty input gives no strings.
inline std::vector<std::string> SplitInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts;
  if (size == 0) return parts;
  const char separator = static_cast<char>(data[0]);
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == separator) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(current);
  return parts;
}

/// Bytes as C escapes, for a readable failure report.
inline std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

/// Reports a broken relation and aborts, which libFuzzer (and ctest) count
/// as a crash, keeping the input that caused it.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace quillmark_fuzz

#endif  // QUILLMARK_FUZZ_FUZZ_INPUT_H_
