// Texts for the windows: GTK takes only valid UTF-8, while file names are
// any bytes and the system's messages are in the locale's encoding.
#ifndef QUILLMARK_WIDGETS_READABLE_TEXT_H_
#define QUILLMARK_WIDGETS_READABLE_TEXT_H_

#include <string>

namespace widgets {

/// `bytes` as the user sees them: valid UTF-8 unchanged, anything else in
/// the readable form GLib gives file names. Always valid UTF-8.
std::string ReadableText(const std::string& bytes);

/// A text in the locale's encoding (what strerror gives) as UTF-8; what
/// cannot be converted is shown with replacement characters.
std::string ReadableSystemText(const std::string& locale_text);

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_READABLE_TEXT_H_
