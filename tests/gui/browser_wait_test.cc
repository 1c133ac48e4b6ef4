// While a command waits for the browser: the windows answer the window
// manager's ping, and input and commands given meanwhile run after the wait,
// in the order they came.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// Xlib defines macros (None, Bool) that clash with GoogleTest, so it comes
// after it.
#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui/gui_test_support.h"
#include "tests/support/stand_in_firefox.h"
#include "tests/support/temp_folder.h"
#include "ui/unit1.h"
#include "ui/unit2.h"
#include "widgets/application.h"
#include "widgets/toolkit_compat.h"

namespace quillmark {
namespace {

using Clock = std::chrono::steady_clock;

// What the window manager does, from a connection of its own: pings a
// window and waits for the answer, which comes to the root window.
class WindowManagerStandIn {
 public:
  WindowManagerStandIn() : display_(XOpenDisplay(nullptr)) {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  }
  ~WindowManagerStandIn() { XCloseDisplay(display_); }

  // How long `window` took to answer a ping; a negative time when it did
  // not answer within `limit`.
  std::chrono::milliseconds Ping(Window window, std::chrono::milliseconds limit) {
    const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = static_cast<long>(window);
    const Clock::time_point sent = Clock::now();
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
    while (Clock::now() - sent < limit) {
      while (XPending(display_)) {
        XEvent reply;
        XNextEvent(display_, &reply);
        if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
            static_cast<Atom>(reply.xclient.data.l[0]) == ping &&
            static_cast<Window>(reply.xclient.data.l[2]) == window) {
          return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        }
      }
      pollfd fd = {ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
    return std::chrono::milliseconds(-1);
  }

  // The pointer enters the top-level `window` and clicks the first button
  // at `x`, `y` in it. The toolkit finds the control under the pointer only
  // in the top-level window it last saw the pointer enter, so the click
  // says so itself instead of relying on where the real pointer rests
  // (other windows on the same screen come and go over ours). The server
  // is held meanwhile so that no crossing event caused by another program
  // comes between the sent events.
  void Click(Window window, int x, int y) {
    XGrabServer(display_);
    XEvent event = {};
    event.xcrossing.type = EnterNotify;
    event.xcrossing.window = window;
    event.xcrossing.root = DefaultRootWindow(display_);
    event.xcrossing.x = x;
    event.xcrossing.y = y;
    event.xcrossing.mode = NotifyNormal;
    event.xcrossing.detail = NotifyNonlinear;
    event.xcrossing.same_screen = True;
    XSendEvent(display_, window, False, NoEventMask, &event);
    for (int type : {ButtonPress, ButtonRelease}) {
      event = {};
      event.xbutton.type = type;
      event.xbutton.window = window;
      event.xbutton.root = DefaultRootWindow(display_);
      event.xbutton.x = x;
      event.xbutton.y = y;
      event.xbutton.button = Button1;
      // As a real pointer reports them: GTK 3's buttons read the held
      // button from the release and order the two by time.
      event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
      event.xbutton.time = type == ButtonPress ? 1000 : 1050;
      event.xbutton.same_screen = True;
      XSendEvent(display_, window, False, NoEventMask, &event);
    }
    XUngrabServer(display_);
    // Once the server answered, it has passed the click on to the program.
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// How often a signal came (a button's "clicked", a window's "show"), and
// whether the browser had ended by the last time.
struct SignalRecord {
  const testing_support::StandInFirefox* firefox;
  int times = 0;
  bool browser_had_ended = false;
};

void RecordSignal(GtkWidget*, gpointer data) {
  auto* record = static_cast<SignalRecord*>(data);
  ++record->times;
  record->browser_had_ended = record->firefox->Finished();
}

TEST(BrowserWaitTest, WindowsAnswerThePingAndClicksWaitUntilTheBrowserEnded) {
  testing_support::StandInFirefox firefox("sleep 2");
  TForm1 main_form;
  TForm2 about;
  main_form.SetAboutForm(&about);
  main_form.Show();
  gui_test::Settle(50);
  const Window main_window = GDK_WINDOW_XID(gtk_widget_get_window(main_form.Handle()));
  // The centre of "About", in the main window.
  int about_x = 0;
  int about_y = 0;
  GtkAllocation about_size;
  gtk_widget_get_allocation(main_form.ButtonAbout, &about_size);
  ASSERT_TRUE(gtk_widget_translate_coordinates(main_form.ButtonAbout, main_form.Handle(),
                                               about_size.width / 2, about_size.height / 2,
                                               &about_x, &about_y));
  SignalRecord record{&firefox};
  g_signal_connect(main_form.ButtonAbout, "clicked", G_CALLBACK(RecordSignal), &record);

  std::chrono::milliseconds answer_time(-1);
  bool browser_ran_during_ping = false;
  std::thread window_manager([&] {
    WindowManagerStandIn wm;
    const Clock::time_point start = Clock::now();
    while (firefox.Starts().empty() && Clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answer_time = wm.Ping(main_window, std::chrono::seconds(1));
    browser_ran_during_ping = !firefox.Finished();
    wm.Click(main_window, about_x, about_y);
  });
  about.ButtonVisitClick();  // waits for the browser
  const int clicks_during_wait = record.times;
  const bool ended_at_return = firefox.Finished();
  window_manager.join();
  // A round trip of our own reads what the server passed on, however slow
  // a loaded machine is, before the remaining events are handled.
  gdk_display_sync(gdk_display_get_default());
  gui_test::Settle(100);

  EXPECT_TRUE(ended_at_return) << "the command returned before the browser ended";
  EXPECT_TRUE(browser_ran_during_ping);
  EXPECT_GE(answer_time.count(), 0) << "no answer to the ping within a second";
  EXPECT_EQ(clicks_during_wait, 0) << "a command ran during the wait";
  EXPECT_EQ(record.times, 1);
  EXPECT_TRUE(record.browser_had_ended);
  EXPECT_TRUE(about.Visible()) << "the click on About was not handled after the wait";
}

struct ScreenReaderClick {
  const testing_support::StandInFirefox* firefox;
  AtkAction* action;
  int index;
};

// Once the browser runs, does what a screen reader's "click" does.
gboolean ClickOnceTheBrowserRuns(gpointer data) {
  auto* click = static_cast<ScreenReaderClick*>(data);
  if (click->firefox->Starts().empty()) return TRUE;
  atk_action_do_action(click->action, click->index);
  return FALSE;
}

TEST(BrowserWaitTest, ScreenReaderClickDuringTheWaitRunsAfterTheBrowserEnded) {
  // The toolkit's accessibility, as a screen reader loads it, before the
  // buttons' accessible objects are made.
  g_object_set(gtk_settings_get_default(), "gtk-modules", "gail", nullptr);
  testing_support::StandInFirefox firefox("sleep 1");
  TForm1 main_form;
  TForm2 about;
  main_form.SetAboutForm(&about);
  main_form.Show();
  gui_test::Settle(50);
  AtkObject* accessible = gtk_widget_get_accessible(main_form.ButtonAbout);
  ASSERT_TRUE(ATK_IS_ACTION(accessible)) << "no accessibility module";
  ScreenReaderClick click{&firefox, ATK_ACTION(accessible), -1};
  for (int i = 0; i < atk_action_get_n_actions(click.action); ++i) {
    if (std::string(atk_action_get_name(click.action, i)) == "click") click.index = i;
  }
  ASSERT_GE(click.index, 0);
  SignalRecord record{&firefox};
  g_signal_connect(about.Handle(), "show", G_CALLBACK(RecordSignal), &record);
  g_timeout_add(10, ClickOnceTheBrowserRuns, &click);

  about.ButtonVisitClick();  // waits for the browser
  const int shows_during_wait = record.times;
  gui_test::Settle(100);

  EXPECT_EQ(shows_during_wait, 0) << "the About command ran during the wait";
  EXPECT_EQ(record.times, 1);
  EXPECT_TRUE(record.browser_had_ended);
  EXPECT_TRUE(about.Visible());
}

// Input the main window gets, and whether it came during a wait.
struct SeenEvent {
  GdkEventType type;
  int x;
  bool during_wait;
  bool operator==(const SeenEvent& other) const {
    return type == other.type && x == other.x && during_wait == other.during_wait;
  }
};

void PrintTo(const SeenEvent& event, std::ostream* out) {
  *out << "{type " << event.type << ", x " << event.x
       << (event.during_wait ? ", during the wait}" : "}");
}

class HeldInputTest : public ::testing::Test {
 public:
  void SetUp() override {
    main_form = std::make_unique<TForm1>();
    main_form->Show();
    gui_test::Settle(50);
    window = gtk_widget_get_window(main_form->Handle());
    g_signal_connect(main_form->Handle(), "event", G_CALLBACK(RecordEvent), this);
  }
  void TearDown() override {
    main_form.reset();
    gui_test::Settle();
  }

  // An event for the main window, as if it came from the X server; marked
  // so that the record tells it from the display's own.
  GdkEvent* NewEvent(GdkEventType type) {
    GdkEvent* event = gdk_event_new(type);
    event->any.window = GDK_WINDOW(g_object_ref(window));
    event->any.send_event = TRUE;
    return event;
  }
  void Put(GdkEvent* event) {
    widgets::toolkit::GiveEventItsDevice(event);
    gdk_event_put(event);
    gdk_event_free(event);
  }
  void PutMotion(int x) {
    GdkEvent* event = NewEvent(GDK_MOTION_NOTIFY);
    event->motion.x = x;
    event->motion.y = 5;
    Put(event);
  }
  void PutKey(GdkEventType type) {
    GdkEvent* event = NewEvent(type);
    event->key.keyval = GDK_KEY_Shift_L;
    Put(event);
  }
  void PutFocus(bool in) {
    GdkEvent* event = NewEvent(GDK_FOCUS_CHANGE);
    event->focus_change.in = in;
    Put(event);
  }

  // Waits while `during` runs from the event loop; the wait ends once the
  // events it put were handled or held (the toolkit's event source comes
  // before a low-priority idle).
  void WaitWhile(const std::function<void(HeldInputTest*)>& during) {
    struct Step {
      HeldInputTest* test;
      std::function<void(HeldInputTest*)> during;
      bool done;
    } step{this, during, false};
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* step = static_cast<Step*>(data);
          step->during(step->test);
          g_idle_add_full(
              G_PRIORITY_LOW,
              [](gpointer data) -> gboolean {
                static_cast<Step*>(data)->done = true;
                return FALSE;
              },
              step, nullptr);
          return FALSE;
        },
        &step);
    waiting = true;
    widgets::TApplication::WaitUntil([&step] { return step.done; }, -1);
    waiting = false;
  }

  static gboolean RecordEvent(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* test = static_cast<HeldInputTest*>(self);
    if (!event->any.send_event) return FALSE;
    // GTK 3 gives a toplevel a pointer event on its own window twice, before
    // its window-manager gestures and again in propagation: one delivery.
    if (event == test->last_seen && !test->seen.empty() && test->seen.back().type == event->type) {
      return FALSE;
    }
    test->last_seen = event;
    int x = event->type == GDK_MOTION_NOTIFY ? static_cast<int>(event->motion.x) : 0;
    test->seen.push_back({event->type, x, test->waiting});
    return FALSE;
  }

  std::unique_ptr<TForm1> main_form;
  GdkWindow* window = nullptr;
  bool waiting = false;
  std::vector<SeenEvent> seen;
  const GdkEvent* last_seen = nullptr;
};

TEST_F(HeldInputTest, FocusChangesWaitWithTheKeysAndMotionIsCoalesced) {
  WaitWhile([](HeldInputTest* test) {
    for (int x = 1; x <= 500; ++x) test->PutMotion(x);
    test->PutKey(GDK_KEY_PRESS);
    test->PutFocus(false);
    test->PutKey(GDK_KEY_RELEASE);
    for (int x = 501; x <= 1000; ++x) test->PutMotion(x);
    test->PutFocus(true);
  });
  EXPECT_TRUE(seen.empty()) << "input was handled during the wait";
  gui_test::Settle(30);
  const std::vector<SeenEvent> expected = {
      {GDK_MOTION_NOTIFY, 500, false},  {GDK_KEY_PRESS, 0, false},
      {GDK_FOCUS_CHANGE, 0, false},     {GDK_KEY_RELEASE, 0, false},
      {GDK_MOTION_NOTIFY, 1000, false}, {GDK_FOCUS_CHANGE, 0, false},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(HeldInputTest, AWaitInsideAWaitKeepsHoldingUntilTheOuterEnds) {
  WaitWhile([](HeldInputTest* test) {
    widgets::TApplication::WaitUntil([] { return true; }, -1);
    test->PutKey(GDK_KEY_PRESS);
  });
  EXPECT_TRUE(seen.empty()) << "input was handled during the outer wait";
  gui_test::Settle(30);
  EXPECT_EQ(seen, (std::vector<SeenEvent>{{GDK_KEY_PRESS, 0, false}}));
}

// A tap on a touch screen gives commands as a click does.
TEST_F(HeldInputTest, TouchesWaitWithTheRestOfTheInput) {
  const std::vector<GdkEventType> touches = widgets::toolkit::TouchEventTypes();
  if (touches.empty()) GTEST_SKIP() << "this toolkit has no touch events";
  WaitWhile([&touches](HeldInputTest* test) {
    for (GdkEventType type : touches) test->Put(test->NewEvent(type));
  });
  EXPECT_TRUE(seen.empty()) << "a touch was handled during the wait";
  gui_test::Settle(30);
  std::vector<SeenEvent> expected;
  for (GdkEventType type : touches) expected.push_back({type, 0, false});
  EXPECT_EQ(seen, expected);
}

// A screen reader toggles a check box by its action, which reaches the list
// without any input event: it waits like a click.
TEST_F(HeldInputTest, ACheckBoxToggledDuringTheWaitChangesAfterIt) {
  main_form->CheckListBox.Add("a.php");
  GtkTreeViewColumn* column =
      gtk_tree_view_get_column(GTK_TREE_VIEW(main_form->CheckListBox.Handle()), 0);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
  ASSERT_NE(cells, nullptr);
  GtkCellRenderer* toggle = GTK_CELL_RENDERER(cells->data);
  g_list_free(cells);
  bool checked_during_wait = true;
  WaitWhile([&](HeldInputTest* test) {
    g_signal_emit_by_name(toggle, "toggled", "0");
    checked_during_wait = test->main_form->CheckListBox.Checked(0);
  });
  EXPECT_FALSE(checked_during_wait) << "the check box changed during the wait";
  gui_test::Settle(30);
  EXPECT_TRUE(main_form->CheckListBox.Checked(0));
}

// The list as a screen reader reads it: its model of its own must tell the
// view, and through it the accessible table, of a refill.
class HeldRefillTest : public HeldInputTest {
 public:
  void SetUp() override {
    g_object_set(gtk_settings_get_default(), "gtk-modules", "gail", nullptr);
    HeldInputTest::SetUp();
  }
  // (name, checked) of each row of the accessible table.
  std::vector<std::pair<std::string, bool>> AccessibleRows() {
    AtkObject* list = gtk_widget_get_accessible(main_form->CheckListBox.Handle());
    EXPECT_TRUE(ATK_IS_TABLE(list)) << "no accessibility module";
    std::vector<std::pair<std::string, bool>> rows;
    if (!ATK_IS_TABLE(list)) return rows;
    for (int row = 0; row < atk_table_get_n_rows(ATK_TABLE(list)); ++row) {
      AtkObject* mark = atk_table_ref_at(ATK_TABLE(list), row, 0);
      AtkObject* name = atk_table_ref_at(ATK_TABLE(list), row, 1);
      AtkStateSet* states = atk_object_ref_state_set(mark);
      const char* text = atk_object_get_name(name);
      rows.emplace_back(text ? text : "", atk_state_set_contains_state(states, ATK_STATE_CHECKED));
      g_object_unref(states);
      g_object_unref(mark);
      g_object_unref(name);
    }
    return rows;
  }
};

// Held in this order, a refill runs before the check-box toggles: each finds
// its row by its place in the new list, and one whose row is gone does
// nothing. The view and the accessible table show the new rows.
TEST_F(HeldRefillTest, TogglesHeldAfterARefillMeetTheNewList) {
  testing_support::TempFolder temp;
  const std::string site = temp / "htdocs/site";
  testing_support::WriteFile(site + "/index.php", "<?php");
  main_form->EditWebserverRoot.SetText(temp / "htdocs");
  for (const char* name : {"a.php", "b.php", "c.php"}) main_form->CheckListBox.Add(name);
  main_form->CheckListBox.SetAllChecked(true);
  gui_test::Settle(30);
  using Rows = std::vector<std::pair<std::string, bool>>;
  ASSERT_EQ(AccessibleRows(), (Rows{{"a.php", true}, {"b.php", true}, {"c.php", true}}));

  GtkTreeView* view = GTK_TREE_VIEW(main_form->CheckListBox.Handle());
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(gtk_tree_view_get_column(view, 0)));
  ASSERT_NE(cells, nullptr);
  GtkCellRenderer* toggle = GTK_CELL_RENDERER(cells->data);
  g_list_free(cells);
  auto chooser = gui_test::ChooseFolderInNextChooser(site);
  WaitWhile([toggle](HeldInputTest* test) {
    gtk_button_clicked(GTK_BUTTON(test->main_form->ButtonWebsiteRoot));
    g_signal_emit_by_name(toggle, "toggled", "2");
    g_signal_emit_by_name(toggle, "toggled", "0");
  });
  EXPECT_EQ(main_form->CheckListBox.Count(), 3) << "the refill ran during the wait";
  gui_test::Settle(50);

  ASSERT_EQ(main_form->CheckListBox.Count(), 1);
  EXPECT_EQ(main_form->CheckListBox.EntryText(0), "index.php");
  EXPECT_FALSE(main_form->CheckListBox.Checked(0));
  GtkTreeModel* shown = gtk_tree_view_get_model(view);
  ASSERT_NE(shown, nullptr) << "the view shows no list after the refill";
  EXPECT_EQ(gtk_tree_model_iter_n_children(shown, nullptr), 1);
  EXPECT_EQ(AccessibleRows(), (Rows{{"index.php", false}}));

  // A change after the refill reaches the accessible cell a screen reader
  // already holds.
  AtkObject* list = gtk_widget_get_accessible(main_form->CheckListBox.Handle());
  AtkObject* mark = atk_table_ref_at(ATK_TABLE(list), 0, 0);
  main_form->CheckListBox.SetChecked(0, true);
  gui_test::Settle(20);
  AtkStateSet* states = atk_object_ref_state_set(mark);
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_CHECKED));
  g_object_unref(states);
  g_object_unref(mark);
  EXPECT_EQ(AccessibleRows(), (Rows{{"index.php", true}}));
}

TEST_F(HeldInputTest, AWaitThatFailsLetsInputThroughAgain) {
  EXPECT_THROW(widgets::TApplication::WaitUntil(
                   []() -> bool { throw std::runtime_error("cannot ask"); }, -1),
               std::runtime_error);
  PutKey(GDK_KEY_PRESS);
  gui_test::Settle(30);
  EXPECT_EQ(seen, (std::vector<SeenEvent>{{GDK_KEY_PRESS, 0, false}}));
}

}  // namespace
}  // namespace quillmark
