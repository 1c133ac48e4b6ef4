// Not a test: makes the README's pictures of both windows. Run with
//   QUILLMARK_SCREENSHOT_DIR=docs xvfb-run -a build/<dir>/tests/quillmark_gui_tests
//   --gtest_also_run_disabled_tests --gtest_filter='*Screenshots*'
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "tests/gui/gui_test_support.h"
#include "tests/support/temp_folder.h"
#include "ui/unit1.h"
#include "ui/unit2.h"

namespace quillmark {
namespace {

// Settles first so that pending drawing is done before the window is captured. A failed ASSERT
// returns from this function only, so the test still goes on to the other picture.
void SaveWindow(GtkWidget* window, const std::string& path) {
  gui_test::Settle(300);
  GdkPixbuf* picture = gui_test::PictureOf(window);
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(picture);
}

TEST(Screenshots, DISABLED_MainAndAboutWindows) {
  const char* folder = std::getenv("QUILLMARK_SCREENSHOT_DIR");
  // Must stop the test here: a null folder would later be used to build a std::string, which is
  // undefined.
  ASSERT_NE(folder, nullptr);
  testing_support::TempFolder temp;
  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/mysite";
  for (const char* file : {"index.php", "contact.php", "lib/db.php", "lib/session.php",
                           "admin/index.php", "admin/inc/users.php", "templates/page.tpl.php"}) {
    testing_support::WriteFile(site + "/" + file, "<?php");
  }
  TForm1 form;
  form.Show();
  // The answer is arranged before the click, because gtk_button_clicked runs the button's handlers
  // before it returns.
  gui_test::ChooseFolderInNextChooser(htdocs);
  gtk_button_clicked(GTK_BUTTON(form.ButtonWebserverRoot));
  gui_test::ChooseFolderInNextChooser(site);
  gtk_button_clicked(GTK_BUTTON(form.ButtonWebsiteRoot));
  // Index 1 is the second entry; the list is filled only once the website root is chosen, so this
  // cannot move up.
  form.CheckListBox.SetChecked(1, false);
  // Show the example paths a user would see rather than the temporary ones.
  form.EditWebserverRoot.SetText("/opt/lampp/htdocs");
  form.EditWebsiteRoot.SetText("/opt/lampp/htdocs/mysite");
  // Set by hand to agree with the site path above: "mysite" plus "Compiled".
  form.LabelOutputDir.SetCaption("/opt/lampp/htdocs/mysiteCompiled");
  SaveWindow(form.Handle(), std::string(folder) + "/main-window.png");

  TForm2 about;
  about.ShowAbout();
  SaveWindow(about.Handle(), std::string(folder) + "/about-window.png");
}

}  // namespace
}  // namespace quillmark
