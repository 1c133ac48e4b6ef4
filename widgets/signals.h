// Connecting GTK signals to member functions. The trampolines are the only
// way from GTK's C frames into a window's click handlers, and each runs the
// handler through TApplication::RunCommand, so no exception crosses them and
// no command runs while another waits for the browser. The widget layer's
// own callbacks keep the same rule.
#ifndef QUILLMARK_WIDGETS_SIGNALS_H_
#define QUILLMARK_WIDGETS_SIGNALS_H_

#include "widgets/application.h"
#include "widgets/gtk_fwd.h"

namespace widgets {

void ConnectClickedSignal(GtkWidget* button, void (*callback)(GtkWidget*, void*) noexcept,
                          void* data);

template <class Form, void (Form::*Handler)()>
void ClickTrampoline(GtkWidget* /*button*/, void* form) noexcept {
  TApplication::RunCommand([form] { (static_cast<Form*>(form)->*Handler)(); });
}

/// Calls form->*Handler when `button` is clicked.
template <class Form, void (Form::*Handler)()>
void ConnectClick(GtkWidget* button, Form* form) {
  ConnectClickedSignal(button, &ClickTrampoline<Form, Handler>, form);
}

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_SIGNALS_H_
