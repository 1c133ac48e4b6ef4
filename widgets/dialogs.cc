#include "widgets/dialogs.h"

#include <gtk/gtk.h>

#include "widgets/application.h"
#include "widgets/readable_text.h"
#include "widgets/toolkit_compat.h"

namespace widgets {

void FitMessageBoxToScreen(GtkWidget* box) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* label = children ? GTK_WIDGET(children->data) : nullptr;  // the text comes first
  g_list_free(children);
  if (!label || !GTK_IS_LABEL(label)) return;
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);

  // Half of the monitor the box belongs on: the whole X screen may span
  // several monitors.
  const GdkRectangle monitor = toolkit::MonitorAreaFor(box);
  const int max_width = monitor.width / 2;
  const int max_height = monitor.height / 2;
  // The text is laid out once here, at most that wide: a wrapping label left
  // to find its width itself lays a long text out again and again (seconds
  // for a long path). A text that fits on one line keeps the toolkit's own
  // wrapping.
  const char* text = gtk_label_get_text(GTK_LABEL(label));
  PangoLayout* layout = gtk_widget_create_pango_layout(label, text);
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  if (width > max_width) {
    pango_layout_set_width(layout, max_width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_get_pixel_size(layout, nullptr, &height);
    gtk_widget_set_size_request(label, max_width, -1);
  }
  g_object_unref(layout);
  if (height <= max_height) return;

  // Too tall: the text scrolls inside the box, in a read-only text view,
  // which lays out only what it shows (a label in a scrolled window would
  // lay the whole text out at every turn of the box's sizing, minutes for a
  // very long path on GTK 3).
  GtkWidget* view = gtk_text_view_new();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text, -1);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  const GtkRequisition bar =
      toolkit::NaturalSize(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scroller)));
  gtk_widget_set_size_request(scroller, MIN(width, max_width) + bar.width + 8, max_height);
  // The box keeps its label, hidden, in its place.
  gtk_widget_hide(label);
  gtk_widget_set_no_show_all(label, TRUE);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
  gtk_widget_show_all(scroller);
}

void ShowMessageBox(GtkWidget* parent, const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(
      parent ? GTK_WINDOW(gtk_widget_get_toplevel(parent)) : nullptr, GTK_DIALOG_MODAL,
      GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", ReadableText(text).c_str());
  gtk_window_set_title(GTK_WINDOW(box), TApplication::Title().c_str());
  FitMessageBoxToScreen(box);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool TSelectDirectoryDialog::Execute(GtkWidget* parent) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      title_.c_str(), parent ? GTK_WINDOW(gtk_widget_get_toplevel(parent)) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, toolkit::CancelButtonLabel(), GTK_RESPONSE_CANCEL,
      toolkit::OpenButtonLabel(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  // Folders only on the local disk: the result must be a path.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (!file_name_.empty()) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), file_name_.c_str());
  } else if (!initial_dir_.empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), initial_dir_.c_str());
  }
  bool confirmed = false;
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (chosen && g_path_is_absolute(chosen)) {
      file_name_ = WithoutTrailingSlash(chosen);
      confirmed = true;
    }
    g_free(chosen);
  }
  gtk_widget_destroy(chooser);
  return confirmed;
}

}  // namespace widgets
