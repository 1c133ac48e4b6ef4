// Long paths stay inside the windows: the output label shortens a path that
// does not fit, and message boxes keep their buttons on screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tests/gui/gui_test_support.h"
#include "ui/unit1.h"
#include "widgets/application.h"
#include "widgets/dialogs.h"

namespace quillmark {
namespace {

using gui_test::Settle;

// A path of about 30 KB without a blank, as a runaway copy once made.
std::string VeryLongPath() {
  std::string path = "/srv/www/site";
  while (path.size() < 30000) path += "/ln";
  return path + "Compiled";
}

class LongTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<TForm1>();
    form->Show();
    Settle(50);
  }
  void TearDown() override {
    form.reset();
    Settle();
  }
  std::unique_ptr<TForm1> form;
};

TEST_F(LongTextTest, OutputLabelShowsTheWholePathOrShortensItInTheMiddle) {
  const int client_width = gtk_bin_get_child(GTK_BIN(form->Handle()))->allocation.width;
  struct Case {
    std::string path;
    bool fits;
  } cases[] = {
      {"/opt/lampp/htdocs/mysiteCompiled", true},
      {"/opt/lampp/htdocs/clients/acme/intranet/a-longer-site-nameCompiled", true},
      {VeryLongPath(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    form->SetOutputDirCaption(c.path);
    Settle(30);
    GtkWidget* label = form->LabelOutputDir.Handle();
    gui_test::Geometry g = gui_test::GeometryOf(label);
    EXPECT_LE(g.x + g.width, client_width) << "the label reaches past the window";
    EXPECT_EQ(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label))), !c.fits);
    EXPECT_EQ(form->LabelOutputDir.Caption(), c.path);
    gchar* tooltip = gtk_widget_get_tooltip_text(label);
    EXPECT_EQ(std::string(tooltip ? tooltip : ""), c.path);
    g_free(tooltip);
    AtkObject* accessible = gtk_widget_get_accessible(label);
    EXPECT_EQ(std::string(atk_object_get_name(accessible)), c.path);
    const gchar* description = atk_object_get_description(accessible);
    EXPECT_EQ(std::string(description ? description : ""), c.path);
  }
}

// Where a button is on the screen.
GdkRectangle OnScreen(GtkWidget* button) {
  int x = 0, y = 0;
  gdk_window_get_origin(button->window, &x, &y);
  return GdkRectangle{x + button->allocation.x, y + button->allocation.y, button->allocation.width,
                      button->allocation.height};
}

// What the answer saw of a box before it pressed OK.
struct BoxOnScreen {
  int height = 0;
  bool buttons_on_screen = false;
};

std::shared_ptr<BoxOnScreen> MeasureAndAcceptNextBox() {
  auto seen = std::make_shared<BoxOnScreen>();
  gui_test::AnswerNextDialog([seen](GtkDialog* dialog) {
    Settle(50);
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(dialog));
    const int screen_width = gdk_screen_get_width(screen);
    const int screen_height = gdk_screen_get_height(screen);
    seen->height = GTK_WIDGET(dialog)->allocation.height;
    seen->buttons_on_screen = true;
    for (GtkResponseType response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
      if (!button) continue;
      GdkRectangle r = OnScreen(button);
      if (r.x < 0 || r.y < 0 || r.x + r.width > screen_width || r.y + r.height > screen_height) {
        seen->buttons_on_screen = false;
      }
    }
    gtk_dialog_response(dialog, GTK_RESPONSE_OK);
  });
  return seen;
}

TEST_F(LongTextTest, MessageBoxAndErrorReportKeepTheirButtonsOnScreen) {
  const std::string message = "Cannot create folder \"" + VeryLongPath() + "\": File exists";
  const int screen_height = gdk_screen_get_height(gdk_screen_get_default());

  auto box = MeasureAndAcceptNextBox();
  widgets::ShowMessageBox(form->Handle(), message);
  EXPECT_LE(box->height, screen_height);
  EXPECT_TRUE(box->buttons_on_screen) << "OK is off the screen";

  auto report = MeasureAndAcceptNextBox();
  widgets::TApplication::RunGuarded([&message] { throw std::runtime_error(message); });
  EXPECT_LE(report->height, screen_height);
  EXPECT_TRUE(report->buttons_on_screen) << "OK or Cancel is off the screen";
}

}  // namespace
}  // namespace quillmark
