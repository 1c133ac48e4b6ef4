/*
 * Turns bytes of uncertain encoding into UTF-8 through GLib, whose newly allocated results are
 * copied into a std::string and freed.
 */
#include "widgets/readable_text.h"

#include <glib.h>

namespace widgets {

namespace {

std::string TakeString(gchar* text) {
  std::string result = text;
  g_free(text);
  return result;
}

bool IsValidUtf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

std::string ReadableText(const std::string& bytes) {
  if (IsValidUtf8(bytes)) return bytes;
  return TakeString(g_filename_display_name(bytes.c_str()));
}

std::string ReadableSystemText(const std::string& locale_text) {
  gchar* converted = g_locale_to_utf8(locale_text.c_str(), -1, nullptr, nullptr, nullptr);
  if (converted) return TakeString(converted);
  // The conversion gives null for bytes invalid in the locale, so the original text is repaired
  // instead.
  return TakeString(g_utf8_make_valid(locale_text.c_str(), -1));
}

}  // namespace widgets
