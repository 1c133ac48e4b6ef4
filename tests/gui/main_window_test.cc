// The main window as a person meets it: real GTK widgets on an X display.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/gui/gui_test_support.h"
#include "tests/support/stand_in_firefox.h"
#include "tests/support/temp_folder.h"
#include "ui/unit1.h"
#include "widgets/application.h"
#include "widgets/dialogs.h"

namespace quillmark {
namespace {

using gui_test::AcceptNextMessage;
using gui_test::ChooseFolderInNextChooser;
using gui_test::GeometryOf;
using gui_test::Settle;
using testing_support::TempFolder;
using testing_support::WriteFile;

class MainWindowTest : public ::testing::Test {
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
  void Click(GtkWidget* button) {
    gtk_button_clicked(GTK_BUTTON(button));
    Settle();
  }
  std::vector<std::pair<std::string, bool>> ListEntries() {
    std::vector<std::pair<std::string, bool>> entries;
    for (int i = 0; i < form->CheckListBox.Count(); ++i) {
      entries.emplace_back(form->CheckListBox.EntryText(i), form->CheckListBox.Checked(i));
    }
    return entries;
  }
  std::unique_ptr<TForm1> form;
};

TEST_F(MainWindowTest, StartsEmptyWithFocusOnWebserverRoot) {
  GtkWindow* window = GTK_WINDOW(form->Handle());
  EXPECT_STREQ(gtk_window_get_title(window), "Quillmark");
  EXPECT_EQ(form->EditWebserverRoot.Text(), "");
  EXPECT_EQ(form->EditWebsiteRoot.Text(), "");
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(form->EditWebserverRoot.Handle())), "");
  EXPECT_EQ(form->CheckListBox.Count(), 0);
  EXPECT_EQ(form->LabelOutputDir.Caption(), "");
  EXPECT_EQ(gtk_window_get_focus(window), form->ButtonWebserverRoot);
  EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(form->EditWebserverRoot.Handle())));
  EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(form->EditWebsiteRoot.Handle())));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 48);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 48);
}

TEST_F(MainWindowTest, ControlsSitWhereTheLayoutPutsThem) {
  GtkWidget* client = gtk_bin_get_child(GTK_BIN(form->Handle()));
  EXPECT_EQ(gui_test::SizeOf(client).width, 674);
  EXPECT_EQ(gui_test::SizeOf(client).height, 443);

  struct Control {
    const char* name;
    GtkWidget* widget;
    gui_test::Geometry geometry;
    const char* text;  // label or button text; null for none
  } controls[] = {
      {"CheckListBox",
       gtk_widget_get_parent(form->CheckListBox.Handle()),
       {16, 184, 640, 216},
       nullptr},
      {"ButtonWebserverRoot", form->ButtonWebserverRoot, {520, 8, 136, 25}, "Webserver root"},
      {"ButtonWebsiteRoot", form->ButtonWebsiteRoot, {520, 64, 136, 25}, "Website root"},
      {"EditWebserverRoot", form->EditWebserverRoot.Handle(), {16, 8, 488, 23}, nullptr},
      {"EditWebsiteRoot", form->EditWebsiteRoot.Handle(), {16, 64, 488, 23}, nullptr},
      {"ButtonCompile", form->ButtonCompile, {296, 408, 75, 25}, "Compile"},
      {"ButtonAbout", form->ButtonAbout, {581, 408, 75, 25}, "About"},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    gui_test::Geometry g = GeometryOf(c.widget);
    EXPECT_EQ(g.x, c.geometry.x);
    EXPECT_EQ(g.y, c.geometry.y);
    EXPECT_EQ(g.width, c.geometry.width);
    EXPECT_EQ(g.height, c.geometry.height);
    if (c.text) {
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(c.widget)), c.text);
    }
  }

  // Labels grow with their text but never below their designed size.
  struct Label {
    widgets::TLabel* label;
    gui_test::Geometry geometry;
    const char* text;
  } labels[] = {
      {&form->LabelInfo3, {16, 128, 85, 17}, "Output Dir :"},
      {&form->LabelOutputDir, {128, 128, 136, 27}, ""},
      {&form->Label2, {16, 160, 167, 17}, "Select files to compile :"},
      {&form->LabelInfo,
       {16, 40, 557, 17},
       "Ex : c:\\xampp\\htdocs\\ (under Windows)  --- /opt/lampp/htdocs/ (under Linux) "},
      {&form->LabelInfo2,
       {16, 96, 646, 17},
       "Ex : c:\\xampp\\htdocs\\mysite (under Windows) --- /opt/lampp/htdocs/mysite (under "
       "Linux) "},
  };
  for (const Label& l : labels) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(l.label->Caption(), l.text);
    gui_test::Geometry g = GeometryOf(l.label->Handle());
    EXPECT_EQ(g.x, l.geometry.x);
    EXPECT_EQ(g.y, l.geometry.y);
    EXPECT_GE(g.width, l.geometry.width);
    EXPECT_GE(g.height, l.geometry.height);
  }
}

TEST_F(MainWindowTest, CannotBeResizedAndTabsInOrder) {
  GtkWindow* window = GTK_WINDOW(form->Handle());
  EXPECT_FALSE(gtk_window_get_resizable(window));
  gtk_window_resize(window, 900, 700);
  Settle(50);
  EXPECT_EQ(gui_test::SizeOf(form->Handle()).width, 674);
  EXPECT_EQ(gui_test::SizeOf(form->Handle()).height, 443);

  GtkWidget* client = gtk_bin_get_child(GTK_BIN(form->Handle()));
  EXPECT_EQ(gui_test::FocusChainOf(client),
            (std::vector<GtkWidget*>{
                gtk_widget_get_parent(form->CheckListBox.Handle()), form->ButtonWebserverRoot,
                form->ButtonWebsiteRoot, form->EditWebserverRoot.Handle(),
                form->EditWebsiteRoot.Handle(), form->ButtonCompile, form->ButtonAbout}));
}

// Tab and Shift+Tab, pressed from the focus the window starts with, walk
// the controls in the tab order and round again, on either toolkit.
TEST_F(MainWindowTest, TabAndShiftTabFromTheStartFocusFollowTheTabOrder) {
  GtkWindow* window = GTK_WINDOW(form->Handle());
  ASSERT_EQ(gtk_window_get_focus(window), form->ButtonWebserverRoot);
  GtkWidget* const list = form->CheckListBox.Handle();
  const struct {
    const char* keys;
    guint keyval;
    GdkModifierType state;
    std::vector<GtkWidget*> lands_on;
  } walks[] = {
      {"Tab",
       GDK_KEY_Tab,
       GdkModifierType(0),
       {form->ButtonWebsiteRoot, form->EditWebserverRoot.Handle(), form->EditWebsiteRoot.Handle(),
        form->ButtonCompile, form->ButtonAbout, list, form->ButtonWebserverRoot}},
      {"Shift+Tab",
       GDK_KEY_ISO_Left_Tab,
       GDK_SHIFT_MASK,
       {list, form->ButtonAbout, form->ButtonCompile, form->EditWebsiteRoot.Handle(),
        form->EditWebserverRoot.Handle(), form->ButtonWebsiteRoot, form->ButtonWebserverRoot}},
  };
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.keys);
    for (size_t step = 0; step < walk.lands_on.size(); ++step) {
      gui_test::PressKey(form->Handle(), walk.keyval, walk.state);
      Settle();
      GtkWidget* focus = gtk_window_get_focus(window);
      ASSERT_EQ(focus, walk.lands_on[step])
          << "press " << step + 1 << " went to "
          << (focus ? gtk_buildable_get_name(GTK_BUILDABLE(focus)) : "nothing");
    }
  }
}

TEST_F(MainWindowTest, RootButtonsRefuseWithTheirMessages) {
  auto seen = AcceptNextMessage();
  Click(form->ButtonWebsiteRoot);
  EXPECT_EQ(seen->text, "Please select a webserver root first.");

  TempFolder temp;
  testing_support::MakeFolders(temp / "htdocs");
  testing_support::MakeFolders(temp / "htdocs2");
  ChooseFolderInNextChooser(temp / "htdocs");
  Click(form->ButtonWebserverRoot);
  ASSERT_EQ(form->EditWebserverRoot.Text(), temp / "htdocs");

  ChooseFolderInNextChooser(temp / "htdocs2");
  seen = AcceptNextMessage();
  Click(form->ButtonWebsiteRoot);
  EXPECT_EQ(seen->text, "The website root must be a subfolder of the webserver root path.");
  EXPECT_EQ(form->EditWebsiteRoot.Text(), "");
  EXPECT_EQ(form->LabelOutputDir.Caption(), "");
}

TEST_F(MainWindowTest, ChoosingTheSiteFillsTheListAllChecked) {
  TempFolder temp;
  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/my site";
  WriteFile(site + "/index.php", "");
  WriteFile(site + "/lib/db.php", "");
  WriteFile(site + "/readme.txt", "");
  WriteFile(site + "/caf\xe9.php", "");
  testing_support::MakeFolders(temp / "elsewhere");

  auto chooser = ChooseFolderInNextChooser(htdocs);
  Click(form->ButtonWebserverRoot);
  EXPECT_EQ(chooser->title, "Select Directory");
  ChooseFolderInNextChooser(site);
  Click(form->ButtonWebsiteRoot);

  EXPECT_EQ(form->EditWebsiteRoot.Text(), site);
  EXPECT_EQ(form->LabelOutputDir.Caption(), site + "Compiled");
  auto entries = ListEntries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, bool>>{
                         {"caf\xe9.php", true}, {"index.php", true}, {"lib/db.php", true}}));
  // The name that is not UTF-8 is shown readably but kept as its bytes.
  for (int i = 0; i < form->CheckListBox.Count(); ++i) {
    std::string shown = form->CheckListBox.DisplayText(i);
    EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr)) << shown;
  }

  // Unchecked entries come back checked when the same site is chosen again.
  form->CheckListBox.SetChecked(0, false);
  ChooseFolderInNextChooser(site);
  Click(form->ButtonWebsiteRoot);
  for (const auto& entry : ListEntries()) EXPECT_TRUE(entry.second) << entry.first;
  EXPECT_EQ(form->CheckListBox.Count(), 3);

  // A new web server root leaves the site, the list and the label alone.
  ChooseFolderInNextChooser(temp / "elsewhere");
  Click(form->ButtonWebserverRoot);
  EXPECT_EQ(form->EditWebserverRoot.Text(), temp / "elsewhere");
  EXPECT_EQ(form->EditWebsiteRoot.Text(), site);
  EXPECT_EQ(form->CheckListBox.Count(), 3);
  EXPECT_EQ(form->LabelOutputDir.Caption(), site + "Compiled");

  // Cancelling the chooser changes nothing.
  ChooseFolderInNextChooser("");
  Click(form->ButtonWebserverRoot);
  EXPECT_EQ(form->EditWebserverRoot.Text(), temp / "elsewhere");
}

// Whether the marks changed during a copy is told by comparing the list with
// the texts taken before, in place: exactly as comparing the texts would.
TEST_F(MainWindowTest, TheCheckedEntriesAreComparedWithoutBeingMadeAgain) {
  form->CheckListBox.Add("index.php");
  form->CheckListBox.AddInFolder("a/", "bc.php");
  form->CheckListBox.AddInFolder("a/b/", "x.php");
  form->CheckListBox.AddInFolder("lib/", "db.php");
  form->CheckListBox.SetAllChecked(true);
  form->CheckListBox.SetChecked(3, false);
  const std::vector<std::vector<std::string>> compared = {
      {"index.php", "a/bc.php", "a/b/x.php"},
      {"index.php", "ab/c.php", "a/b/x.php"},  // as long, parted elsewhere
      {"index.php", "a/bc.php"},
      {"index.php", "a/bc.php", "a/b/x.php", "lib/db.php"},
      {"index.php", "a/b/x.php", "a/bc.php"},
      {},
  };
  for (const auto& entries : compared) {
    SCOPED_TRACE(testing::PrintToString(entries));
    EXPECT_EQ(form->CheckListBox.CheckedEntriesAre(entries),
              form->CheckListBox.CheckedEntries() == entries);
  }
  EXPECT_TRUE(form->CheckListBox.CheckedEntriesAre(compared[0]));
}

TEST_F(MainWindowTest, ClickingTheCheckMarkTogglesIt) {
  form->CheckListBox.Add("a.php");
  form->CheckListBox.Add("b.php");
  form->CheckListBox.SetAllChecked(true);
  Settle(20);
  GtkTreeView* view = GTK_TREE_VIEW(form->CheckListBox.Handle());
  GtkTreeViewColumn* column = gtk_tree_view_get_column(view, 0);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
  ASSERT_NE(cells, nullptr);
  g_signal_emit_by_name(cells->data, "toggled", "1");
  g_list_free(cells);
  EXPECT_TRUE(form->CheckListBox.Checked(0));
  EXPECT_FALSE(form->CheckListBox.Checked(1));
}

TEST_F(MainWindowTest, SpaceTogglesTheSelectedEntries) {
  for (const char* name : {"a.php", "b.php", "c.php"}) form->CheckListBox.Add(name);
  form->CheckListBox.SetAllChecked(true);
  Settle(20);
  GtkTreeView* view = GTK_TREE_VIEW(form->CheckListBox.Handle());
  GtkTreeSelection* selection = gtk_tree_view_get_selection(view);
  GtkTreePath* first = gtk_tree_path_new_from_indices(0, -1);
  GtkTreePath* third = gtk_tree_path_new_from_indices(2, -1);
  gtk_tree_selection_select_path(selection, first);
  gtk_tree_selection_select_path(selection, third);
  gtk_tree_path_free(first);
  gtk_tree_path_free(third);
  gtk_widget_grab_focus(GTK_WIDGET(view));

  gui_test::PressKey(form->Handle(), GDK_KEY_space);
  Settle();
  EXPECT_EQ(ListEntries(), (std::vector<std::pair<std::string, bool>>{
                               {"a.php", false}, {"b.php", true}, {"c.php", false}}));
}

TEST_F(MainWindowTest, BusyPointerShowsDuringTheCopyOnly) {
  TempFolder temp;
  const std::string site = temp / "htdocs/site";
  for (int i = 0; i < 20; ++i) WriteFile(site + "/f" + std::to_string(i) + ".php", "<?php");
  testing_support::StandInFirefox firefox;
  form->EditWebserverRoot.SetText(temp / "htdocs");
  form->EditWebsiteRoot.SetText(site);
  form->CheckListBox.Add("f0.php");
  static GdkCursor* seen_during_copy;
  seen_during_copy = nullptr;
  static GdkWindow* window;
  window = gtk_widget_get_window(form->Handle());
  // Ahead of redraws and events, which other windows on the same display
  // can keep coming for the whole copy.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        seen_during_copy = gdk_window_get_cursor(window);
        return FALSE;
      },
      nullptr, nullptr);
  Click(form->ButtonCompile);
  ASSERT_NE(seen_during_copy, nullptr);
  EXPECT_EQ(gdk_cursor_get_cursor_type(seen_during_copy), GDK_WATCH);
  EXPECT_EQ(gdk_window_get_cursor(window), nullptr);
  EXPECT_EQ(firefox.Starts().size(), 1u);
}

// Long paths stay inside the windows: the output label shortens a path that
// does not fit, and message boxes keep their buttons on screen.
// A path of about 30 KB without a blank, as a runaway copy once made.
std::string VeryLongPath() {
  std::string path = "/srv/www/site";
  while (path.size() < 30000) path += "/ln";
  return path + "Compiled";
}

TEST_F(MainWindowTest, OutputLabelShowsTheWholePathOrShortensItInTheMiddle) {
  const int client_width = gui_test::SizeOf(gtk_bin_get_child(GTK_BIN(form->Handle()))).width;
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
  gdk_window_get_origin(gtk_widget_get_window(button), &x, &y);
  const GtkAllocation at = gui_test::SizeOf(button);
  return GdkRectangle{x + at.x, y + at.y, at.width, at.height};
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
    const GdkRectangle screen = gui_test::ScreenSize();
    const int screen_width = screen.width;
    const int screen_height = screen.height;
    seen->height = gui_test::SizeOf(GTK_WIDGET(dialog)).height;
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

TEST_F(MainWindowTest, MessageBoxAndErrorReportKeepTheirButtonsOnScreen) {
  const std::string message = "Cannot create folder \"" + VeryLongPath() + "\": File exists";
  const int screen_height = gui_test::ScreenSize().height;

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
