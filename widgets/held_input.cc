#include "widgets/held_input.h"

#include <gtk/gtk.h>

#include <deque>
#include <utility>

#include "widgets/toolkit_compat.h"

namespace widgets {

namespace {

// What a person does to give a command, and where the keys go.
bool IsUserInput(GdkEventType type) {
  switch (type) {
    case GDK_MOTION_NOTIFY:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
    case GDK_FOCUS_CHANGE:
    case GDK_SCROLL:
    case GDK_PROXIMITY_IN:
    case GDK_PROXIMITY_OUT:
    case GDK_DRAG_ENTER:
    case GDK_DRAG_LEAVE:
    case GDK_DRAG_MOTION:
    case GDK_DRAG_STATUS:
    case GDK_DROP_START:
    case GDK_DROP_FINISHED:
    case GDK_DELETE:
      return true;
    default:
      return toolkit::IsToolkitOnlyUserInput(type);
  }
}

// One held thing: an event, or a command given other than by input (a
// screen reader's "click" calls the button directly).
struct HeldItem {
  GdkEvent* event;
  std::function<void()> command;
  TApplication::ErrorReport report;
};

int hold_depth = 0;         // holds alive, one inside the other
bool giving_back = false;   // a held item is being handled now
std::deque<HeldItem> held;  // in the order given
guint give_back_source = 0;

// Input is kept while a wait lasts, and afterwards while held items wait
// their turn, so that it keeps its place behind them. While a held item is
// being handled, new input goes on: it is given to what that item opened.
bool Holding() { return hold_depth > 0 || (!giving_back && !held.empty()); }

void Keep(GdkEvent* event) noexcept {
  // Of the pointer's path over a window only where it ended counts: a long
  // wait would otherwise keep thousands of moves.
  if (event->type == GDK_MOTION_NOTIFY && !held.empty() && held.back().event &&
      held.back().event->type == GDK_MOTION_NOTIFY &&
      held.back().event->motion.window == event->motion.window) {
    if (GdkEvent* copy = gdk_event_copy(event)) {
      gdk_event_free(held.back().event);
      held.back().event = copy;
    }
    return;
  }
  GdkEvent* copy = gdk_event_copy(event);
  try {
    held.push_back(HeldItem{copy, nullptr, nullptr});
  } catch (...) {
    // Out of memory: this one input is lost, the wait goes on.
    gdk_event_free(copy);
  }
}

// The event handler of the whole program: what is not user input always
// goes to the windows (repaints, the window manager's ping).
void HandleEvent(GdkEvent* event, gpointer) noexcept {
  if (Holding() && IsUserInput(event->type)) {
    Keep(event);
  } else {
    gtk_main_do_event(event);
  }
}

// Gives back the oldest held item at each turn of the event loop. A held
// click may open a modal box, whose loop runs inside this call: the items
// after it wait until the box is closed, and do not reach the box.
gboolean GiveBackNext(gpointer) noexcept {
  if (hold_depth > 0 || giving_back || held.empty()) {
    // Inside another wait the end of that wait starts again.
    give_back_source = 0;
    return FALSE;
  }
  HeldItem item = std::move(held.front());
  held.pop_front();
  giving_back = true;
  if (item.event) {
    gtk_main_do_event(item.event);
    gdk_event_free(item.event);
  } else {
    TApplication::RunGuarded(item.command, item.report);
  }
  giving_back = false;
  if (hold_depth == 0 && !held.empty()) return TRUE;
  give_back_source = 0;
  return FALSE;
}

void GiveBackLater() {
  if (give_back_source == 0 && !held.empty()) {
    give_back_source = g_idle_add_full(G_PRIORITY_DEFAULT, GiveBackNext, nullptr, nullptr);
  }
}

}  // namespace

InputHold::InputHold() {
  if (hold_depth++ == 0) gdk_event_handler_set(HandleEvent, nullptr, nullptr);
}

InputHold::~InputHold() {
  if (--hold_depth > 0) return;
  // Events read during the wait but not yet handled are held input too.
  while (GdkEvent* event = gdk_event_get()) {
    if (IsUserInput(event->type)) {
      Keep(event);
    } else {
      gtk_main_do_event(event);
    }
    gdk_event_free(event);
  }
  // A wait inside a held item's handling: the rest is given back once that
  // item returns.
  if (!giving_back) GiveBackLater();
}

void InputHold::RunOrKeep(const std::function<void()>& command,
                          TApplication::ErrorReport report) noexcept {
  if (!Holding()) {
    TApplication::RunGuarded(command, report);
    return;
  }
  try {
    held.push_back(HeldItem{nullptr, command, report});
  } catch (...) {
    // Out of memory: this one command is lost, as input would be.
    return;
  }
  if (hold_depth == 0) GiveBackLater();
}

}  // namespace widgets
