#include "widgets/dialogs.h"

#include <gtk/gtk.h>

#include "widgets/application.h"

namespace widgets {

void ShowMessageBox(GtkWidget* parent, const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(
      parent ? GTK_WINDOW(gtk_widget_get_toplevel(parent)) : nullptr,
      GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), TApplication::Title().c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool TSelectDirectoryDialog::Execute(GtkWidget* parent) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      title_.c_str(),
      parent ? GTK_WINDOW(gtk_widget_get_toplevel(parent)) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, GTK_STOCK_CANCEL,
      GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  // Folders only on the local disk: the result must be a path.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (!file_name_.empty()) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), file_name_.c_str());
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
