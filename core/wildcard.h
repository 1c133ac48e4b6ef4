// Shell-style wildcard matching on raw bytes: "*" matches any run of bytes
// (none included), "?" any one byte, everything else itself, case-sensitive.
// Works the same for names that are not valid in the current locale.
#ifndef QUILLMARK_CORE_WILDCARD_H_
#define QUILLMARK_CORE_WILDCARD_H_

#include <string_view>

namespace quillmark {

bool MatchesWildcard(std::string_view name, std::string_view mask);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_WILDCARD_H_
