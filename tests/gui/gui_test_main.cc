// Runs the window tests against a real X display with a private home, so the
// folder chooser's remembered settings never leak between runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/gui/gui_test_support.h"
#include "widgets/application.h"

namespace {

// A critical or a warning from GLib, GTK, GDK or ATK is a misuse of the
// toolkit that it survived this time: the test that caused it fails.
void FailOnToolkitComplaint(const gchar* domain, GLogLevelFlags level, const gchar* message,
                            gpointer data) {
  g_log_default_handler(domain, level, message, data);
  if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0 || domain == nullptr) return;
  for (const char* toolkit :
       {"GLib", "GLib-GObject", "GLib-GIO", "Gtk", "Gdk", "Atk", "GdkPixbuf"}) {
    if (std::strcmp(domain, toolkit) == 0) {
      ADD_FAILURE() << domain << ((level & G_LOG_LEVEL_CRITICAL) ? "-CRITICAL: " : "-WARNING: ")
                    << message;
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_log_set_default_handler(FailOnToolkitComplaint, nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string home = gui_test::MakePrivateHome();
  (void)home;
  gui_test::RegisterLayouts();
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!widgets::TApplication::Initialize(&argc, &argv, "Quillmark")) {
    std::fprintf(stderr, "window tests need an X display (run them under Xvfb)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
