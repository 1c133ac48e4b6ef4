// Reads a PHP double-quoted string literal the way PHP itself does, so that
// a fuzz target can check what PHP would make of the compile script without
// starting PHP: every escape PHP knows, and "$name" or "{$" interpolation
// reported as such rather than taken as text.
#ifndef QUILLMARK_FUZZ_PHP_STRING_READER_H_
#define QUILLMARK_FUZZ_PHP_STRING_READER_H_

#include <cstddef>
#include <string>
#include <vector>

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

inline void AppendUtf8(unsigned long code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// One escape after a backslash at text[*pos - 1]; advances *pos past it.
inline void ReadEscape(const std::string& text, size_t* pos, std::string* out) {
  if (*pos >= text.size()) {
    out->push_back('\\');
    return;
  }
  const char c = text[*pos];
  switch (c) {
    case 'n': out->push_back('\n'); ++*pos; return;
    case 't': out->push_back('\t'); ++*pos; return;
    case 'r': out->push_back('\r'); ++*pos; return;
    case 'v': out->push_back('\v'); ++*pos; return;
    case 'e': out->push_back('\x1b'); ++*pos; return;
    case 'f': out->push_back('\f'); ++*pos; return;
    case '\\': case '$': case '"': out->push_back(c); ++*pos; return;
    default: break;
  }
  if (c >= '0' && c <= '7') {
    unsigned value = 0;
    for (int digits = 0; digits < 3 && *pos < text.size() && text[*pos] >= '0' &&
                         text[*pos] <= '7';
         ++digits) {
      value = value * 8 + static_cast<unsigned>(text[(*pos)++] - '0');
    }
    out->push_back(static_cast<char>(value & 0xFF));
    return;
  }
  if (c == 'x' && *pos + 1 < text.size() && HexValue(text[*pos + 1]) >= 0) {
    ++*pos;
    int value = 0;
    for (int digits = 0; digits < 2 && *pos < text.size() && HexValue(text[*pos]) >= 0;
         ++digits) {
      value = value * 16 + HexValue(text[(*pos)++]);
    }
    out->push_back(static_cast<char>(value));
    return;
  }
  if (c == 'u' && *pos + 1 < text.size() && text[*pos + 1] == '{') {
    size_t end = text.find('}', *pos + 2);
    unsigned long code = 0;
    bool hex = end != std::string::npos && end > *pos + 2;
    for (size_t i = *pos + 2; hex && i < end; ++i) {
      hex = HexValue(text[i]) >= 0 && code < 0x110000;
      code = code * 16 + static_cast<unsigned long>(HexValue(text[i]));
    }
    // PHP rejects a malformed or too large code point at compile time; the
    // writer must never produce one, so it shows up as a strange byte here.
    if (!hex || code >= 0x110000) {
      out->append("\\u{<invalid>");
      *pos += 2;
      return;
    }
    AppendUtf8(code, out);
    *pos = end + 1;
    return;
  }
  // Any other byte after a backslash: PHP keeps both.
  out->push_back('\\');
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
