/*
 * Connects a callback to a button's "clicked" signal; `data` must outlive that connection.
 */
#include "widgets/signals.h"

#include <gtk/gtk.h>

namespace widgets {

void ConnectClickedSignal(GtkWidget* button, void (*callback)(GtkWidget*, void*) noexcept,
                          void* data) {
  g_signal_connect(button, "clicked", G_CALLBACK(callback), data);
}

}  // namespace widgets
