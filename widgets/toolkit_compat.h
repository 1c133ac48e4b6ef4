// Where GTK+ 2 and GTK 3 differ, in one place. Only the widget layer's .cc
// files include this header; the rest of the program sees one interface and
// never learns which toolkit it runs on. Everything here works on GTK+ 2.24,
// the default build, and on GTK 3 (-DQUILLMARK_GTK_VERSION=3).
#ifndef QUILLMARK_WIDGETS_TOOLKIT_COMPAT_H_
#define QUILLMARK_WIDGETS_TOOLKIT_COMPAT_H_

#include <gtk/gtk.h>

#include <vector>

namespace widgets {
namespace toolkit {

/// Adjusts a label's size request: `adjust` gets the width and height the
/// label asks for from its text and may change them. Called with `data`,
/// which `free_data` releases with the label.
using SizeAdjuster = void (*)(GtkWidget* label, int* width, int* height, void* data) noexcept;

struct SizeAdjustment {
  SizeAdjuster adjust;
  void* data;
  GDestroyNotify free_data;
};

inline void FreeSizeAdjustment(gpointer data, GClosure* /*closure*/) noexcept {
  auto* adjustment = static_cast<SizeAdjustment*>(data);
  adjustment->free_data(adjustment->data);
  delete adjustment;
}

#if GTK_CHECK_VERSION(3, 0, 0)

inline constexpr char kToolkitName[] = "GTK 3";
// The signal a widget paints in.
inline constexpr char kPaintSignal[] = "draw";
// GTK 3 draws windows at the screen's scale (GDK_SCALE).
inline constexpr bool kScalesWindows = true;

// The event types of touch screens (none in GTK+ 2).
inline std::vector<GdkEventType> TouchEventTypes() { return {GDK_TOUCH_BEGIN, GDK_TOUCH_END}; }

// GTK 3 routes input by the device it came from and warns about events
// without one: keys and focus changes come from the seat's keyboard, the
// rest from its pointer.
inline void GiveEventItsDevice(GdkEvent* event) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(event->any.window));
  const bool keyboard = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE ||
                        event->type == GDK_FOCUS_CHANGE;
  gdk_event_set_device(event, keyboard ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat));
}

// What `window` shows, `width` x `height` from its top left corner.
inline GdkPixbuf* PictureOfWindow(GdkWindow* window, int width, int height) {
  return gdk_pixbuf_get_from_window(window, 0, 0, width, height);
}

// GTK 3 dropped stock items; these are the labels its own dialogs use, in
// the toolkit's own translation as the stock items were.
inline const char* CancelButtonLabel() { return g_dgettext("gtk30", "_Cancel"); }
inline const char* OpenButtonLabel() { return g_dgettext("gtk30", "_Open"); }

// Input that only GTK 3 knows: touch screens, touchpad gestures and tablet
// pads give commands too, and are held with the rest during a wait.
inline bool IsToolkitOnlyUserInput(GdkEventType type) {
  switch (type) {
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
    case GDK_PAD_BUTTON_PRESS:
    case GDK_PAD_BUTTON_RELEASE:
    case GDK_PAD_RING:
    case GDK_PAD_STRIP:
    case GDK_PAD_GROUP_MODE:
      return true;
    default:
      return false;
  }
}

inline void UnrefCursor(GdkCursor* cursor) { g_object_unref(cursor); }

// GTK 3 has no "size-request" signal, and there a size request is a
// minimum: a label whose text needs more room gets it by itself. So the
// adjusted size, starting from none, becomes the label's request, again
// whenever its text changes.
inline void AdjustLabelSizeRequest(GtkWidget* label, SizeAdjuster adjust, void* data,
                                   GDestroyNotify free_data) {
  auto apply = [](GtkWidget* widget, GParamSpec* /*property*/, gpointer data) noexcept {
    auto* adjustment = static_cast<SizeAdjustment*>(data);
    int width = 0;
    int height = 0;
    adjustment->adjust(widget, &width, &height, adjustment->data);
    gtk_widget_set_size_request(widget, width, height);
  };
  auto* adjustment = new SizeAdjustment{adjust, data, free_data};
  apply(label, nullptr, adjustment);
  g_signal_connect_data(label, "notify::label", G_CALLBACK(+apply), adjustment, FreeSizeAdjustment,
                        GConnectFlags(0));
}

// Padding lives in the style sheet in GTK 3, and our layouts set none.
inline int LabelHorizontalPadding(GtkWidget* /*label*/) { return 0; }

// What a widget asks for to show all it holds.
inline GtkRequisition NaturalSize(GtkWidget* widget) {
  GtkRequisition natural;
  gtk_widget_get_preferred_size(widget, nullptr, &natural);
  return natural;
}

// A fixed layout given a size keeps it, as in GTK+ 2: GTK 3 cannot make a
// label ask for less than its whole text, so a text that comes out wider
// than its room (other font rendering settings, as under Wayland) would
// widen the window; it runs past the edge instead, where the window cuts it.
inline void KeepSizedFixedLayouts() {
  static const bool patched = [] {
    static auto* const klass = GTK_WIDGET_CLASS(g_type_class_ref(GTK_TYPE_FIXED));
    static const auto preferred_width = klass->get_preferred_width;
    static const auto preferred_height = klass->get_preferred_height;
    klass->get_preferred_width = [](GtkWidget* fixed, gint* minimum, gint* natural) noexcept {
      int width = -1;
      gtk_widget_get_size_request(fixed, &width, nullptr);
      if (width < 0) {
        preferred_width(fixed, minimum, natural);
      } else {
        *minimum = *natural = width;
      }
    };
    klass->get_preferred_height = [](GtkWidget* fixed, gint* minimum, gint* natural) noexcept {
      int height = -1;
      gtk_widget_get_size_request(fixed, nullptr, &height);
      if (height < 0) {
        preferred_height(fixed, minimum, natural);
      } else {
        *minimum = *natural = height;
      }
    };
    return true;
  }();
  (void)patched;
}

// The default theme's minimum heights and padding of buttons and entries
// exceed the layout's 25 and 23 pixels, and a size request cannot go below
// a minimum. This style sheet, given to our windows' buttons and entries
// only (dialogs keep the theme's look), lets them take their designed size.
inline void FitControlsToLayout(GtkBuilder* builder) {
  KeepSizedFixedLayouts();
  static GtkCssProvider* provider = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "button { min-height: 0; min-width: 0;"
                                    " padding: 1px 6px; }\n"
                                    "entry { min-height: 0; padding: 0 4px; }\n",
                                    -1, nullptr);
    return css;
  }();
  GSList* objects = gtk_builder_get_objects(builder);
  for (GSList* item = objects; item; item = item->next) {
    if (!GTK_IS_BUTTON(item->data) && !GTK_IS_ENTRY(item->data)) continue;
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(item->data)),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_slist_free(objects);
}

#else  // GTK+ 2

inline constexpr char kToolkitName[] = "GTK+ 2";
inline constexpr char kPaintSignal[] = "expose-event";
inline constexpr bool kScalesWindows = false;

inline std::vector<GdkEventType> TouchEventTypes() { return {}; }

// GTK+ 2 events carry no device.
inline void GiveEventItsDevice(GdkEvent* /*event*/) {}

inline GdkPixbuf* PictureOfWindow(GdkWindow* window, int width, int height) {
  return gdk_pixbuf_get_from_drawable(nullptr, window, nullptr, 0, 0, 0, 0, width, height);
}

inline const char* CancelButtonLabel() { return GTK_STOCK_CANCEL; }
inline const char* OpenButtonLabel() { return GTK_STOCK_OPEN; }

inline bool IsToolkitOnlyUserInput(GdkEventType /*type*/) { return false; }

inline void UnrefCursor(GdkCursor* cursor) { gdk_cursor_unref(cursor); }

// In GTK+ 2 a size request replaces the widget's own requisition, so a label
// would cut its text at the designed size: the request is left to the label
// and adjusted each time the label computes it.
inline void AdjustLabelSizeRequest(GtkWidget* label, SizeAdjuster adjust, void* data,
                                   GDestroyNotify free_data) {
  gtk_widget_set_size_request(label, -1, -1);
  g_signal_connect_data(
      label, "size-request",
      G_CALLBACK(+[](GtkWidget* widget, GtkRequisition* requisition, gpointer data) noexcept {
        auto* adjustment = static_cast<SizeAdjustment*>(data);
        adjustment->adjust(widget, &requisition->width, &requisition->height, adjustment->data);
      }),
      new SizeAdjustment{adjust, data, free_data}, FreeSizeAdjustment, G_CONNECT_AFTER);
}

inline int LabelHorizontalPadding(GtkWidget* label) {
  int xpad = 0;
  gtk_misc_get_padding(GTK_MISC(label), &xpad, nullptr);
  return xpad;
}

inline GtkRequisition NaturalSize(GtkWidget* widget) {
  GtkRequisition size;
  gtk_widget_size_request(widget, &size);
  return size;
}

// The theme's buttons and entries fit the layout's sizes as they are.
inline void FitControlsToLayout(GtkBuilder* /*builder*/) {}

#endif

// The area of the monitor that `window` belongs on: that of its parent
// window, or the primary monitor. GTK 3.22 moved monitors to GdkMonitor; the
// screen's calls serve both toolkits.
inline GdkRectangle MonitorAreaFor(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(window));
  GdkWindow* parent_window = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  GdkRectangle area;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const int monitor = parent_window ? gdk_screen_get_monitor_at_window(screen, parent_window)
                                    : gdk_screen_get_primary_monitor(screen);
  gdk_screen_get_monitor_geometry(screen, monitor, &area);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return area;
}

// Deprecated in GTK 3.24, where it still works; GTK 4 replaces it with
// focus handling of its own, which this program does not need yet.
inline void SetFocusChain(GtkWidget* container, GList* chain) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_container_set_focus_chain(GTK_CONTAINER(container), chain);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The toolkit's command-line options, for a parse that opens no display.
// Deprecated in GTK 3.16 as gtk_init does the parse itself; it still works,
// and only through it can --help list the toolkit's options without a
// display.
inline GOptionGroup* OptionGroup() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return gtk_get_option_group(FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace toolkit
}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_TOOLKIT_COMPAT_H_
