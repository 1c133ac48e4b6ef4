#include "core/wildcard.h"

namespace quillmark {

bool MatchesWildcard(std::string_view name, std::string_view mask) {
  // Greedy matching with one backtrack point: the last "*" seen. Linear in
  // practice and never recursive.
  size_t n = 0, m = 0;
  size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    // A "*" in the mask is always a wildcard, also where the name itself
    // holds a "*" at that point.
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      star_n = n;
    } else if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace quillmark
