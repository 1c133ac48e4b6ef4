// Runs the window tests against a real X display with a private home, so the
// folder chooser's remembered settings never leak between runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "tests/gui/gui_test_support.h"
#include "widgets/application.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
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
