// Fuzzes the compile script writer: whatever bytes the site's names hold,
// PHP must read back exactly those bytes, and no name may reach PHP as code
// or as a variable.
//
// Input: SplitInput strings, in turn the site folder name, the site's path
// below the web server root, and the selected files.
#include <string>
#include <string_view>
#include <vector>

#include "core/compile_script.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/php_string_reader.h"
#include "tests/support/expected_compile_script.h"

namespace quillmark_fuzz {
namespace {

// The script's text, read front to back.
class ScriptReader {
 public:
  explicit ScriptReader(const std::string& text) : text_(text) {}

  // A view: the script's fixed parts are long, and a copy of each for every
  // input would cost more than reading them.
  void Expect(std::string_view fixed) {
    if (std::string_view(text_).compare(pos_, fixed.size(), fixed) != 0) {
      Fail("expected \"" + Printable(std::string(fixed)) + "\" at byte " + std::to_string(pos_) +
           " of:\n" + Printable(text_));
    }
    pos_ += fixed.size();
  }

  std::vector<PhpStringPiece> String() {
    Expect("\"");
    PhpStringLiteral literal = ReadPhpString(text_, &pos_);
    if (!literal.closed) Fail("unterminated string in:\n" + Printable(text_));
    return literal.pieces;
  }

  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  const std::string& text_;
  size_t pos_ = 0;
};

std::vector<PhpStringPiece> TextPiece(const std::string& text) {
  if (text.empty()) return {};
  return {PhpStringPiece{false, text}};
}

void CheckPieces(const std::vector<PhpStringPiece>& got,
                 const std::vector<PhpStringPiece>& expected, const std::string& what) {
  if (got == expected) return;
  std::string report = what + ": PHP reads";
  for (const PhpStringPiece& piece : got) {
    report += piece.is_variable ? " [variable " + Printable(piece.text) + "]"
                                : " [text \"" + Printable(piece.text) + "\"]";
  }
  Fail(report);
}

bool IsUrlSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the writer uses upper-case digits only
}

// The link must be made of URL-safe bytes and percent escapes only, so that
// it can end neither the PHP string nor the HTML attribute, and must decode
// back to the path it was made from.
void CheckLink(const std::vector<PhpStringPiece>& pieces, const std::string& path) {
  const std::string head = "<a href=http://localhost/";
  const std::string tail = ">Visit your compiled site (review it)</a><br>";
  if (pieces.size() != 1 || pieces[0].is_variable) Fail("link is not plain text");
  const std::string& text = pieces[0].text;
  if (text.size() < head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    Fail("link frame broken: " + Printable(text));
  }
  const std::string encoded = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(encoded[i]);
    if (c == '%') {
      if (i + 2 >= encoded.size() || Hex(encoded[i + 1]) < 0 || Hex(encoded[i + 2]) < 0) {
        Fail("bad percent escape in " + Printable(encoded));
      }
      decoded.push_back(static_cast<char>(Hex(encoded[i + 1]) * 16 + Hex(encoded[i + 2])));
      i += 2;
    } else {
      if (!IsUrlSafe(c)) Fail("unsafe byte in link " + Printable(encoded));
      decoded.push_back(static_cast<char>(c));
    }
  }
  if (decoded != path) {
    Fail("link decodes to " + Printable(decoded) + ", not " + Printable(path));
  }
}

void CheckScript(const std::vector<std::string>& parts) {
  const std::string& site = parts[0];
  const std::string& url_path = parts[1];
  const std::string output = site + "Compiled";
  const std::vector<std::string> files(parts.begin() + 2, parts.end());
  const std::string text = quillmark::CompileScriptText(files, site, output, url_path);

  ScriptReader script(text);
  script.Expect("<?php\n$f = array();\n");
  for (const std::string& file : files) {
    script.Expect("$f[]=");
    CheckPieces(script.String(), TextPiece(file), "selected file " + Printable(file));
    script.Expect(";\n");
  }
  script.Expect(testing_support::kExpectedBcompilerCheck);
  script.Expect("$source = ");
  CheckPieces(script.String(),
              {PhpStringPiece{false, "../" + site + "/"}, PhpStringPiece{true, "value"}},
              "source path");
  script.Expect(
      ";\n"
      "$target = ");
  CheckPieces(script.String(),
              {PhpStringPiece{false, "../" + output + "/"}, PhpStringPiece{true, "value"}},
              "output path");
  script.Expect(";\n");
  script.Expect(testing_support::kExpectedCompileLoop);
  script.Expect("print ");
  CheckLink(script.String(), url_path + "Compiled");
  script.Expect(
      ";\nprint \"<b>Do not forget to delete CompileScript.php</b><br>\";\n"
      "print \"<a href=http://www.orvelle.example/VorodorAvori/index.php?d=1&b1=1>"
      "Made By orvelle.example</a>\";\n?>\n");
  if (!script.AtEnd()) Fail("text after the end of the script");
}

}  // namespace
}  // namespace quillmark_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = quillmark_fuzz::SplitInput(data, size);
  if (parts.size() < 2) return 0;
  quillmark_fuzz::CheckScript(parts);
  return 0;
}
