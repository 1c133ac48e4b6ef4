// The About window: its text, its geometry, how it shows and hides, and the
// "Visit" button with a stand-in browser.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>

#include "core/built_in_values.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/stand_in_firefox.h"
#include "ui/unit1.h"
#include "ui/unit2.h"

namespace quillmark {
namespace {

using gui_test::GeometryOf;
using gui_test::Settle;

// The fixture owns both windows, and the main form gets only a raw pointer to the About form.
// TearDown destroys them explicitly rather than leaving it to the members' destructors, so that
// the event loop can still handle what their destruction leaves behind.
class AboutWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_form = std::make_unique<TForm1>();
    about = std::make_unique<TForm2>();
    main_form->SetAboutForm(about.get());
    main_form->Show();
    Settle(30);
  }
  void TearDown() override {
    about.reset();
    main_form.reset();
    Settle();
  }
  void ClickAbout() {
    // Emits the button's signal directly, so no pointer event is needed and the main form's
    // handler has run by the time the call returns.
    gtk_button_clicked(GTK_BUTTON(main_form->ButtonAbout));
    Settle(30);
  }
  // Hidden windows are not counted, so the result tells a single reused window from a second one
  // made by another click.
  int ShownWindowsTitled(const char* title) {
    int count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      // A window without a title gives null, which must not reach the std::string constructor.
      const gchar* t = gtk_window_get_title(GTK_WINDOW(item->data));
      if (t && std::string(t) == title && gtk_widget_get_visible(GTK_WIDGET(item->data))) ++count;
    }
    // Only the list nodes belong to the caller; the windows in it are not owned and must not be
    // released.
    g_list_free(windows);
    return count;
  }
  GtkAdjustment* MemoScroll() {
    // The memo's handle is the text view itself. Its direct parent is the scrolled window, which
    // holds the scroll position, so the cast depends on that nesting.
    return gtk_scrolled_window_get_vadjustment(
        GTK_SCROLLED_WINDOW(gtk_widget_get_parent(about->Memo1.Handle())));
  }
  std::unique_ptr<TForm1> main_form;
  std::unique_ptr<TForm2> about;
};

TEST_F(AboutWindowTest, HelpTextIsExactlyTheWorkflow) {
  const std::vector<std::string> expected = {
      "Quillmark is an application that helps you compiling ",
      "your PHP scripts. ",
      "",
      "",
      "Requirements :",
      "1) A webserver. An easy solution is to use xampp or lampp.",
      "2) You have to enable bcompiler on your webserver. ",
      "You can find out if you have it by writing a script like this :",
      "<? php phpinfo(); ?>",
      "If you do not have bcompiler then visit www.orvelle.example",
      "(the General tools section) and find out how to install it ",
      "on Windows and Linux.",
      "You might also need to disable the Zend optimizer,",
      "and use Xdebug instead, again look at the site for more info.",
      "3) Firefox 3. (Is needed for launching the script CompileScript.php)",
      "",
      "How to use : ",
      "1) Run apache and MySQL",
      "2) Select your webserver root . Must be something like ",
      "/opt/lampp/htdocs/    (under linux)",
      "c:\\xampp\\htdocs\\      (under windows)",
      "3) Select your PHP project to compile (website root). ",
      "This must be under the webserver root for example : ",
      "/opt/lampp/htdocs/mysite    (under linux)",
      "c:\\xampp\\htdocs\\mysite      (under windows)",
      "4) Select your PHP files that you want to compile.",
      "By default they are all selected",
      "Note that the Compiled project will be generated at :",
      "/opt/lampp/htdocs/mysiteCompiled    (under linux)",
      "c:\\xampp\\htdocs\\mysiteCompiled      (under windows)",
      "Notice that under linux you have to CHMOD 777 the",
      "/opt/lampp/htdocs/mysiteCompiled  directory and all",
      "the subirectories too.",
      "5) Press the Compile button.",
      "6) You are done. If you get a series of warnings like : ",
      "Warning: fopen(index.php).",
      "Just make sure that /opt/lampp/htdocs/mysiteCompiled ",
      "is CHMOD 777 and then just reload the webpage with",
      "firefox. The url should be",
      "http://localhost/mysiteCompiled/CompileScript.php",
      "7) If you got an successfull compilation it is time to test",
      "your compiled site by going : ",
      "http://localhost/mysiteCompiled/",
      "8) If it everythin allright then you must delete the ",
      "CompileScript.php script.",
      "",
      "For any problems with the software please use the ",
      "Orvelle Forum",
  };
  // Lines are compared byte for byte, including trailing spaces, empty lines and unusual
  // spellings, so any change to the help text has to be made here as well.
  EXPECT_EQ(about->Memo1.Lines(), expected);
}

TEST_F(AboutWindowTest, WindowAndControlsAsLaidOut) {
  ClickAbout();
  GtkWindow* window = GTK_WINDOW(about->Handle());
  EXPECT_STREQ(gtk_window_get_title(window), "About");
  EXPECT_FALSE(gtk_window_get_resizable(window));
  // The window's only child is measured, which leaves the window manager's frame and title bar out
  // of the size.
  GtkWidget* client = gtk_bin_get_child(GTK_BIN(window));
  EXPECT_EQ(gui_test::SizeOf(client).width, 560);
  EXPECT_EQ(gui_test::SizeOf(client).height, 469);
  EXPECT_EQ(gtk_window_get_focus(window), about->Memo1.Handle());

  struct Expected {
    GtkWidget* widget;
    gui_test::Geometry geometry;
    // Label sizes depend on the installed font, so for them the width and height are minimums:
    // LabelInfo must start at 16, 8 and be at least 105 by 14. The memo and the button must match
    // to the pixel.
    bool exact;
  } expected[] = {
      {about->LabelInfo.Handle(), {16, 8, 105, 14}, false},
      {about->LabelMadeBy.Handle(), {16, 440, 84, 14}, false},
      {gtk_widget_get_parent(about->Memo1.Handle()), {16, 32, 528, 384}, true},
      {about->ButtonVisit, {176, 432, 167, 25}, true},
  };
  for (const Expected& e : expected) {
    gui_test::Geometry g = GeometryOf(e.widget);
    EXPECT_EQ(g.x, e.geometry.x);
    EXPECT_EQ(g.y, e.geometry.y);
    if (e.exact) {
      EXPECT_EQ(g.width, e.geometry.width);
      EXPECT_EQ(g.height, e.geometry.height);
    } else {
      EXPECT_GE(g.width, e.geometry.width);
      EXPECT_GE(g.height, e.geometry.height);
    }
  }
  EXPECT_EQ(about->LabelInfo.Caption(), "Quillmark ver 1.1");
  EXPECT_EQ(about->LabelMadeBy.Caption(), "Made By Orvelle");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(about->ButtonVisit)), "Visit orvelle.example");

  // Read-only, unwrapped, and scrolling vertically because it does not fit.
  GtkTextView* memo = GTK_TEXT_VIEW(about->Memo1.Handle());
  EXPECT_FALSE(gtk_text_view_get_editable(memo));
  EXPECT_EQ(gtk_text_view_get_wrap_mode(memo), GTK_WRAP_NONE);
  GtkAdjustment* scroll = MemoScroll();
  // The upper value is the height of the whole text and the page size is the visible part, so
  // there is something to scroll only if the first is larger.
  EXPECT_GT(gtk_adjustment_get_upper(scroll), gtk_adjustment_get_page_size(scroll));
  gtk_widget_grab_focus(about->Memo1.Handle());
  // This is the signal by which GTK's key bindings insert text. A text view that is not editable
  // ignores it, so the first line must stay as it was.
  g_signal_emit_by_name(memo, "insert-at-cursor", "typed");
  EXPECT_EQ(about->Memo1.Lines().front(), AboutHelpLines().front());
}

TEST_F(AboutWindowTest, OneWindowThatHidesAndKeepsItsScrollPosition) {
  ClickAbout();
  ClickAbout();
  EXPECT_EQ(ShownWindowsTitled("About"), 1);
  EXPECT_TRUE(about->Visible());

  GtkAdjustment* scroll = MemoScroll();
  // The furthest scroll value is the full height less one page: a text 900 high in a page of 384
  // would stop at 516.
  gtk_adjustment_set_value(scroll,
                           gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll));
  double scrolled_to = gtk_adjustment_get_value(scroll);
  // Without this guard, a memo that never scrolled would pass the later comparison as 0 against 0.
  ASSERT_GT(scrolled_to, 0);

  // The window manager's close button only hides it.
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  // Freeing the event also releases its window, so the event needs a reference of its own;
  // otherwise it would drop one that belongs to the widget.
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(about->Handle())));
  // Delivered directly as a delete event. GTK destroys the window after such an event unless a
  // handler stops it, so the checks below depend on the form handling it.
  gtk_main_do_event(close);
  gdk_event_free(close);
  Settle(30);
  EXPECT_FALSE(about->Visible());
  // Closing About must leave the main window open.
  EXPECT_TRUE(main_form->Visible());

  ClickAbout();
  EXPECT_TRUE(about->Visible());
  EXPECT_EQ(gtk_adjustment_get_value(MemoScroll()), scrolled_to);
}

TEST_F(AboutWindowTest, AboutAgainWhileShowingKeepsScrollPositionAndFocus) {
  ClickAbout();
  GtkWidget* window = about->Handle();
  // The GDK window is remembered besides the widget, because a widget that is unrealized and
  // realized again keeps its own address but gets a new GDK window.
  GdkWindow* drawn = gtk_widget_get_window(window);
  GtkAdjustment* scroll = MemoScroll();
  gtk_adjustment_set_value(scroll,
                           gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll));
  const double scrolled_to = gtk_adjustment_get_value(scroll);
  ASSERT_GT(scrolled_to, 0);
  // Focus starts on the memo, so it is moved away first; a second click that reset the focus would
  // then show up below.
  gtk_widget_grab_focus(about->ButtonVisit);
  Settle(30);

  ClickAbout();
  EXPECT_EQ(ShownWindowsTitled("About"), 1);
  EXPECT_EQ(about->Handle(), window);
  EXPECT_EQ(gtk_widget_get_window(window), drawn) << "the window was made anew";
  EXPECT_EQ(gtk_adjustment_get_value(MemoScroll()), scrolled_to);
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), about->ButtonVisit);
}

TEST_F(AboutWindowTest, VisitOpensTheMakersPageAndWaitsForTheBrowser) {
  testing_support::StandInFirefox firefox("sleep 0.2");
  ClickAbout();
  gtk_button_clicked(GTK_BUTTON(about->ButtonVisit));
  EXPECT_TRUE(firefox.Finished());
  // Exactly one start, with the page address as the only argument.
  EXPECT_EQ(firefox.Starts(), (std::vector<std::vector<std::string>>{{kMakerHomePage}}));
}

TEST_F(AboutWindowTest, VisitWithoutFirefoxShowsTheErrorReport) {
  testing_support::TempFolder empty;
  const char* saved = getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved_path = saved ? saved : "";
  setenv("PATH", empty.path().c_str(), 1);
  // Arranged before the click, because the message appears while the click is still being handled
  // and the test can do nothing until it is answered.
  auto report = gui_test::AcceptNextMessage();
  gtk_button_clicked(GTK_BUTTON(about->ButtonVisit));
  // Restored before the expectations, so the tests that follow can find programs again whatever
  // the outcome here.
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(report->title, "Quillmark");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Whatever follows the blank line is left open and is printed on failure.
  EXPECT_EQ(report->text.rfind("Executable not found: \"firefox\".\n\n", 0), 0u) << report->text;
}

}  // namespace
}  // namespace quillmark
