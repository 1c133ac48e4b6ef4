#include "widgets/form.h"

#include <gtk/gtk.h>

#include <stdexcept>

#include "widgets/application.h"
#include "widgets/form_resources.h"
#include "widgets/toolkit_compat.h"

namespace widgets {

namespace {

struct DesignedSize {
  int width;
  int height;
};

// The width of a label's whole text on one line.
int WholeTextWidth(GtkWidget* label) {
  PangoLayout* layout = gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label)));
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  g_object_unref(layout);
  return width + 2 * toolkit::LabelHorizontalPadding(label);
}

// The room from a label's left edge to the right edge of the fixed layout
// that holds it, or -1 when it is not in one.
int RoomToTheRight(GtkWidget* label) {
  GtkWidget* parent = gtk_widget_get_parent(label);
  if (!parent || !GTK_IS_FIXED(parent)) return -1;
  int parent_width = -1;
  gtk_widget_get_size_request(parent, &parent_width, nullptr);
  if (parent_width < 0) return -1;
  int x = 0;
  gtk_container_child_get(GTK_CONTAINER(parent), label, "x", &x, nullptr);
  return parent_width - x;
}

// Runs inside the toolkit's sizing, so through the one exception firewall.
void KeepDesignedSize(GtkWidget* label, int* width, int* height, void* data) noexcept {
  TApplication::RunGuarded([&] {
    auto* designed = static_cast<DesignedSize*>(data);
    // A label that shortens its text asks only for room for the ellipsis; it
    // gets room for its whole text where the window has it.
    if (gtk_label_get_ellipsize(GTK_LABEL(label)) != PANGO_ELLIPSIZE_NONE) {
      *width = WholeTextWidth(label);
    }
    const int room = RoomToTheRight(label);
    if (room > designed->width && *width > room) *width = room;
    if (*width < designed->width) *width = designed->width;
    if (*height < designed->height) *height = designed->height;
  });
}

// Labels size themselves to their text, as desktop toolkits' labels do, but
// never below the size the layout gives them and never past the window's
// edge: a long output folder path is shown whole where it fits instead of
// being cut at the designed width.
void AutoSizeLabels(GtkBuilder* builder) {
  GSList* objects = gtk_builder_get_objects(builder);
  for (GSList* item = objects; item; item = item->next) {
    if (!GTK_IS_LABEL(item->data)) continue;
    GtkWidget* label = GTK_WIDGET(item->data);
    auto* designed = new DesignedSize{0, 0};
    gtk_widget_get_size_request(label, &designed->width, &designed->height);
    toolkit::AdjustLabelSizeRequest(label, KeepDesignedSize, designed,
                                    [](gpointer data) { delete static_cast<DesignedSize*>(data); });
  }
  g_slist_free(objects);
}

}  // namespace

TForm::TForm(const std::string& class_name) : class_name_(class_name) {
  const char* layout = FindFormResource(class_name);
  if (!layout) throw std::runtime_error("No layout registered for " + class_name);
  builder_ = gtk_builder_new();
  GError* error = nullptr;
  if (!gtk_builder_add_from_string(builder_, layout, -1, &error)) {
    std::string message = std::string("Broken layout of ") + class_name + ": " +
                          (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_object_unref(builder_);
    throw std::runtime_error(message);
  }
  window_ = GTK_WIDGET(gtk_builder_get_object(builder_, "Form"));
  if (!window_) {
    g_object_unref(builder_);
    throw std::runtime_error("Layout of " + class_name + " has no Form");
  }
  AutoSizeLabels(builder_);
  toolkit::FitControlsToLayout(builder_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window_, "realize", G_CALLBACK(OnRealize), this);
}

TForm::~TForm() {
  if (window_) gtk_widget_destroy(window_);
  if (builder_) g_object_unref(builder_);
}

void TForm::Show() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void TForm::Hide() { gtk_widget_hide(window_); }

bool TForm::Visible() const { return gtk_widget_get_visible(window_); }

void TForm::SetBusyCursor(bool busy) {
  busy_depth_ += busy ? 1 : -1;
  GdkWindow* window = gtk_widget_get_window(window_);
  if (!window) return;  // not realized yet: nothing to show
  bool show_busy = busy_depth_ > 0;
  GdkCursor* cursor =
      show_busy ? gdk_cursor_new_for_display(gtk_widget_get_display(window_), GDK_WATCH) : nullptr;
  gdk_window_set_cursor(window, cursor);
  if (cursor) toolkit::UnrefCursor(cursor);
  gdk_display_flush(gtk_widget_get_display(window_));
}

void TForm::MakeMainForm() { is_main_form_ = true; }

GtkWidget* TForm::Control(const char* name) const {
  GObject* object = gtk_builder_get_object(builder_, name);
  if (!object) {
    throw std::runtime_error("Layout of " + class_name_ + " has no " + name);
  }
  return GTK_WIDGET(object);
}

void TForm::SetTabOrder(std::initializer_list<const char*> names) {
  GList* chain = nullptr;
  GtkWidget* container = nullptr;
  for (const char* name : names) {
    GtkWidget* widget = Control(name);
    container = gtk_widget_get_parent(widget);
    chain = g_list_append(chain, widget);
  }
  if (container) toolkit::SetFocusChain(container, chain);
  g_list_free(chain);
}

void TForm::SetIcon(const char* const* xpm_data) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(xpm_data));
  if (!icon) return;
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);
}

void TForm::SetAccessibleName(const char* control, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(Control(control)), name);
}

void TForm::SetInitialFocus(const char* name) {
  // Grabbing the focus also tells each container on the way which child
  // holds it, which is where Tab starts from. GTK 3 keeps a focus set on a
  // hidden window aside and later sets it without that, so the first Tab
  // would start from the top of the tab order.
  gtk_widget_grab_focus(Control(name));
}

int TForm::OnDeleteEvent(GtkWidget* /*widget*/, void* /*event*/, void* self) noexcept {
  TForm* form = static_cast<TForm*>(self);
  TApplication::RunCommand([form] {
    if (form->is_main_form_) {
      TApplication::Terminate();
    } else {
      form->Hide();
    }
  });
  // The window itself stays until the program ends: a command may still be
  // running further down the stack (a copy pumping events) and must not find
  // its controls gone.
  return TRUE;
}

void TForm::OnRealize(GtkWidget* widget, void* /*self*/) noexcept {
  // Before the window is mapped, so that the window manager never offers
  // maximise or resize.
  GdkWindow* window = gtk_widget_get_window(widget);
  gdk_window_set_functions(
      window, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  gdk_window_set_decorations(
      window, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU |
                                           GDK_DECOR_MINIMIZE));
}

}  // namespace widgets
