// While a command waits for the browser: the windows answer the window
// manager's ping, and a click given meanwhile runs after the wait.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// Xlib defines macros (None, Bool) that clash with GoogleTest, so it comes
// after it.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/gui/gui_test_support.h"
#include "tests/support/stand_in_firefox.h"
#include "ui/unit1.h"
#include "ui/unit2.h"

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

  // The pointer enters `window`, presses and releases the first button.
  void Click(Window window) {
    XEvent event = {};
    event.xcrossing.type = EnterNotify;
    event.xcrossing.window = window;
    event.xcrossing.root = DefaultRootWindow(display_);
    event.xcrossing.x = event.xcrossing.y = 5;
    event.xcrossing.mode = NotifyNormal;
    event.xcrossing.detail = NotifyNonlinear;
    event.xcrossing.same_screen = True;
    XSendEvent(display_, window, False, NoEventMask, &event);
    for (int type : {ButtonPress, ButtonRelease}) {
      event = {};
      event.xbutton.type = type;
      event.xbutton.window = window;
      event.xbutton.root = DefaultRootWindow(display_);
      event.xbutton.x = event.xbutton.y = 5;
      event.xbutton.button = Button1;
      // As a real pointer reports them: GTK 3's buttons read the held
      // button from the release and order the two by time.
      event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
      event.xbutton.time = type == ButtonPress ? 1000 : 1050;
      event.xbutton.same_screen = True;
      XSendEvent(display_, window, False, NoEventMask, &event);
    }
    XFlush(display_);
  }

 private:
  Display* display_;
};

struct ClickRecord {
  const testing_support::StandInFirefox* firefox;
  int clicks = 0;
  bool browser_had_ended = false;
};

void RecordClick(GtkButton*, gpointer data) {
  auto* record = static_cast<ClickRecord*>(data);
  ++record->clicks;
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
  const Window about_button =
      GDK_WINDOW_XID(gtk_button_get_event_window(GTK_BUTTON(main_form.ButtonAbout)));
  ClickRecord record{&firefox};
  g_signal_connect(main_form.ButtonAbout, "clicked", G_CALLBACK(RecordClick), &record);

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
    wm.Click(about_button);
  });
  about.ButtonVisitClick();  // waits for the browser
  const int clicks_during_wait = record.clicks;
  const bool ended_at_return = firefox.Finished();
  window_manager.join();
  gui_test::Settle(100);

  EXPECT_TRUE(ended_at_return) << "the command returned before the browser ended";
  EXPECT_TRUE(browser_ran_during_ping);
  EXPECT_GE(answer_time.count(), 0) << "no answer to the ping within a second";
  EXPECT_EQ(clicks_during_wait, 0) << "a command ran during the wait";
  EXPECT_EQ(record.clicks, 1);
  EXPECT_TRUE(record.browser_had_ended);
  EXPECT_TRUE(about.Visible()) << "the click on About was not handled after the wait";
}

}  // namespace
}  // namespace quillmark
