#include "tests/gui/gui_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <stdexcept>

#include "ui/unit1.h"
#include "ui/unit2.h"
#include "widgets/toolkit_compat.h"

namespace gui_test {

std::string MakePrivateHome() {
  char pattern[] = "/tmp/qmhome.XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  std::string home = pattern;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  // No accessibility bridge in the window tests (GTK+ 2 loads it as a
  // module, GTK 3 by itself): the accessibility test drives the program.
  unsetenv("GTK_MODULES");
  setenv("NO_AT_BRIDGE", "1", 1);
  // GTK 3 reads input through XInput 2, which ignores the events a test
  // sends to a window; with core events it takes them as GTK+ 2 does.
  setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
  // GTK 3's folder chooser keeps its settings in GSettings, whose store
  // needs a session bus the tests do not have: keep them in memory, per run.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // The windows are measured and clicked at their designed size; the one
  // high-density test sets its own scale.
  unsetenv("GDK_SCALE");
  for (const char* sub : {"/.config", "/.local", "/.local/share", "/.cache"}) {
    mkdir((home + sub).c_str(), 0700);
  }
  return home;
}

void RegisterLayouts() {
  quillmark::Unit1Initialization();
  quillmark::Unit2Initialization();
}

void Settle(int ms) {
  gint64 until = g_get_monotonic_time() + ms * 1000;
  do {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (ms > 0) g_usleep(2000);
  } while (g_get_monotonic_time() < until);
}

namespace {

struct Pending {
  std::function<void(GtkDialog*)> answer;
  std::shared_ptr<SeenDialog> seen;
};

// Answers go to dialogs in the order they were asked for, one dialog each.
std::deque<Pending>& Queue() {
  static std::deque<Pending> queue;
  return queue;
}
int idle_ticks = 0;

GtkDialog* FindUnansweredDialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (GTK_IS_DIALOG(widget) && gtk_widget_get_visible(widget) && gtk_widget_get_mapped(widget) &&
        !g_object_get_data(G_OBJECT(widget), "answered")) {
      found = GTK_DIALOG(widget);
    }
  }
  g_list_free(windows);
  return found;
}

gboolean PollForDialog(gpointer) {
  if (Queue().empty()) return FALSE;
  GtkDialog* dialog = FindUnansweredDialog();
  if (!dialog) {
    if (++idle_ticks > 6000) {  // a minute and nothing came: give up
      Queue().clear();
      return FALSE;
    }
    return TRUE;
  }
  idle_ticks = 0;
  Pending pending = std::move(Queue().front());
  Queue().pop_front();
  g_object_set_data(G_OBJECT(dialog), "answered", GINT_TO_POINTER(1));
  pending.seen->found = true;
  const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
  pending.seen->title = title ? title : "";
  pending.seen->text = MessageText(dialog);
  pending.answer(dialog);
  return !Queue().empty();
}

// The folder the chooser would confirm now, once it shows `folder` (it
// loads folders in the background), or what it had when time ran out.
std::string ChooserChoiceOnceAt(GtkDialog* dialog, const std::string& folder) {
  std::string choice;
  for (int i = 0; i < 500; ++i) {
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    choice = chosen ? chosen : "";
    g_free(chosen);
    if (choice == folder) break;
    Settle(5);
  }
  return choice;
}

}  // namespace

std::shared_ptr<SeenDialog> AnswerNextDialog(std::function<void(GtkDialog*)> answer) {
  auto seen = std::make_shared<SeenDialog>();
  bool idle = Queue().empty();
  Queue().push_back(Pending{std::move(answer), seen});
  if (idle) {
    idle_ticks = 0;
    g_timeout_add(10, PollForDialog, nullptr);
  }
  return seen;
}

std::shared_ptr<SeenDialog> AcceptNextMessage() {
  return AnswerNextDialog([](GtkDialog* dialog) { gtk_dialog_response(dialog, GTK_RESPONSE_OK); });
}

std::shared_ptr<SeenDialog> ChooseFolderInNextChooser(const std::string& folder) {
  return AnswerNextDialog([folder](GtkDialog* dialog) {
    if (folder.empty()) {
      gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
      return;
    }
    // Select the folder inside its parent, as a person clicking it would: in
    // place of the folder chosen last time (GTK 3 would add to it).
    gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(dialog));
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
    // Accepted anyway, so that the command under test goes on.
    if (ChooserChoiceOnceAt(dialog, folder) != folder) {
      ADD_FAILURE() << "the folder chooser never selected " << folder;
    }
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  });
}

std::shared_ptr<SeenDialog> ConfirmNextChooserAsItOpensAt(const std::string& folder) {
  return AnswerNextDialog([folder](GtkDialog* dialog) {
    const std::string choice = ChooserChoiceOnceAt(dialog, folder);
    EXPECT_EQ(choice, folder) << "the folder chooser opened elsewhere";
    // Elsewhere, it is cancelled: the command then ends without a message
    // box that nobody would answer.
    gtk_dialog_response(dialog, choice == folder ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  });
}

std::string MessageText(GtkDialog* dialog) {
  if (!GTK_IS_MESSAGE_DIALOG(dialog)) return "";
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

Geometry GeometryOf(GtkWidget* widget) {
  GtkWidget* parent = gtk_widget_get_parent(widget);
  int x = 0, y = 0;
  gtk_container_child_get(GTK_CONTAINER(parent), widget, "x", &x, "y", &y, nullptr);
  GtkAllocation size = SizeOf(widget);
  return Geometry{x, y, size.width, size.height};
}

GtkAllocation SizeOf(GtkWidget* widget) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  return allocation;
}

GdkRectangle ScreenSize() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GTK 3.22 speaks of monitors instead
      GdkScreen* screen = gdk_screen_get_default();
  GdkRectangle size = {0, 0, gdk_screen_get_width(screen), gdk_screen_get_height(screen)};
  G_GNUC_END_IGNORE_DEPRECATIONS
  return size;
}

std::vector<GtkWidget*> FocusChainOf(GtkWidget* container) {
  std::vector<GtkWidget*> order;
  GList* chain = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // in GTK 3.24, still what Tab follows
      if (!gtk_container_get_focus_chain(GTK_CONTAINER(container), &chain)) return order;
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (GList* item = chain; item; item = item->next) {
    order.push_back(GTK_WIDGET(item->data));
  }
  g_list_free(chain);
  return order;
}

void PressKey(GtkWidget* window, guint keyval, GdkModifierType state) {
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  key->key.keyval = keyval;
  key->key.state = state;
  // Key bindings (a button's Return, a dialog's Escape) are looked up by the
  // key's hardware code, as the keyboard sends it.
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(window)),
                                        keyval, &keys, &count) &&
      count > 0) {
    key->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    key->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  widgets::toolkit::GiveEventItsDevice(key);
  gtk_main_do_event(key);
  gdk_event_free(key);
}

GdkPixbuf* PictureOf(GtkWidget* window) {
  GtkAllocation size = SizeOf(window);
  return widgets::toolkit::PictureOfWindow(gtk_widget_get_window(window), size.width, size.height);
}

}  // namespace gui_test
