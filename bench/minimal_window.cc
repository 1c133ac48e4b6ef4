// The yardstick for start-up: the least a program on the build's GTK does to show a
// window of the main window's size with one label in it, so that starting the fonts and
// laying out text count on both sides.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 674, 443);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("Select files to compile :"));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
