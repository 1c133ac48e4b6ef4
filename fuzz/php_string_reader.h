// Reads a PHP double-quoted string literal, so that a fuzz target can check
// what PHP would make of the compile script without starting PHP. It knows
// only the escapes that every PHP 5 release reads the same way: backslash,
// double quote, dollar sign, "\n", "\t", "\r" and "\x" with two hex digits.
// Any other backslash is a failure, since an older PHP may read it as other
// bytes than a newer one does. "$name" or "{$" interpolation is reported as
// such rather than taken as text.
#ifndef QUILLMARK_FUZZ_PHP_STRING_READER_H_
#define QUILLMARK_FUZZ_PHP_STRING_READER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"

namespace quillmark_fuzz {

struct PhpStringPiece {
  bool is_variable = false;  // "$name" or "{$...}" interpolation
  std::string text;          // the bytes, or the variable's name
  bool operator==(const PhpStringPiece& other) const {
    return is_variable == other.is_variable && text == other.text;
  }
};

struct PhpStringLiteral {
  bool closed = false;  // a closing quote was found
  std::vector<PhpStringPiece> pieces;
};

namespace internal {

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool StartsVariableName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

inline bool InVariableName(unsigned char c) {
  return StartsVariableName(c) || (c >= '0' && c <= '9');
}

// One escape after a backslash at text[*pos - 1]; advances *pos past it.
inline void ReadEscape(const std::string& text, size_t* pos, std::string* out) {
  const char c = *pos < text.size() ? text[*pos] : '\0';
  switch (c) {
    case 'n':
      out->push_back('\n');
      ++*pos;
      return;
    case 't':
      out->push_back('\t');
      ++*pos;
      return;
    case 'r':
      out->push_back('\r');
      ++*pos;
      return;
    case '\\':
    case '$':
    case '"':
      out->push_back(c);
      ++*pos;
      return;
    default:
      break;
  }
  if (c == 'x' && *pos + 2 < text.size() && HexValue(text[*pos + 1]) >= 0 &&
      HexValue(text[*pos + 2]) >= 0) {
    out->push_back(static_cast<char>(HexValue(text[*pos + 1]) * 16 + HexValue(text[*pos + 2])));
    *pos += 3;
    return;
  }
  Fail("an escape that not every PHP 5 release reads alike at byte " + std::to_string(*pos - 1) +
       ": \"" + Printable(text.substr(*pos - 1, 4)) + "\"");
}

}  // namespace internal

/// Reads the literal whose opening quote is just before text[*pos]; on
/// return *pos is just past the closing quote (or at the end of the text).
inline PhpStringLiteral ReadPhpString(const std::string& text, size_t* pos) {
  PhpStringLiteral literal;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) literal.pieces.push_back({false, current});
    current.clear();
  };
  while (*pos < text.size()) {
    const char c = text[(*pos)++];
    if (c == '"') {
      literal.closed = true;
      break;
    }
    if (c == '\\') {
      internal::ReadEscape(text, pos, &current);
    } else if (c == '$' && *pos < text.size() &&
               internal::StartsVariableName(static_cast<unsigned char>(text[*pos]))) {
      flush();
      std::string name;
      while (*pos < text.size() &&
             internal::InVariableName(static_cast<unsigned char>(text[*pos]))) {
        name.push_back(text[(*pos)++]);
      }
      literal.pieces.push_back({true, name});
    } else if (c == '{' && *pos < text.size() && text[*pos] == '$') {
      flush();
      literal.pieces.push_back({true, "{$"});
      ++*pos;
    } else {
      current.push_back(c);
    }
  }
  flush();
  return literal;
}

}  // namespace quillmark_fuzz

#endif  // QUILLMARK_FUZZ_PHP_STRING_READER_H_
