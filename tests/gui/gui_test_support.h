// Driving the real windows from tests: answering modal dialogs, finding
// widgets and letting GTK settle.
#ifndef QUILLMARK_TESTS_GUI_GUI_TEST_SUPPORT_H_
#define QUILLMARK_TESTS_GUI_GUI_TEST_SUPPORT_H_

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gui_test {

/// Sets HOME and the XDG folders to a fresh temporary folder.
std::string MakePrivateHome();

/// Registers the windows' layouts, as start-up does.
void RegisterLayouts();

/// Runs pending events until none are left (and at least `ms` have passed).
void Settle(int ms = 0);

/// What a dialog showed, and how the test answered it.
struct SeenDialog {
  std::string title;
  std::string text;  // the message text of a message box
  bool found = false;
};

/// The next modal dialog that appears is handed to `answer`, which must
/// respond to it (for example with gtk_dialog_response). Returns a handle to
/// what was seen; read it after the command that shows the dialog returned.
std::shared_ptr<SeenDialog> AnswerNextDialog(std::function<void(GtkDialog*)> answer);

/// Answers the next message box with its one button and records its text.
std::shared_ptr<SeenDialog> AcceptNextMessage();

/// Answers the next folder chooser with `folder`, or cancels it when
/// `folder` is empty.
std::shared_ptr<SeenDialog> ChooseFolderInNextChooser(const std::string& folder);

/// Waits until the next folder chooser shows `folder` as its choice, as it
/// opens, then confirms it as is, as a person pressing Open at once would.
/// When the chooser never gets there, adds a failure and cancels it.
std::shared_ptr<SeenDialog> ConfirmNextChooserAsItOpensAt(const std::string& folder);

/// Text of a GtkMessageDialog.
std::string MessageText(GtkDialog* dialog);

/// Position in the parent container and allocated size of a widget.
struct Geometry {
  int x, y, width, height;
};
Geometry GeometryOf(GtkWidget* widget);

/// Allocated size of a widget (a window's or its client area's).
GtkAllocation SizeOf(GtkWidget* widget);

/// The size of the default screen.
GdkRectangle ScreenSize();

/// The Tab order set on `container`; empty when none is set.
std::vector<GtkWidget*> FocusChainOf(GtkWidget* container);

/// Delivers one key press to `window`, as the keyboard would, with the
/// modifiers in `state` held.
void PressKey(GtkWidget* window, guint keyval, GdkModifierType state = GdkModifierType(0));

/// What `window` shows on screen, in its own pixels (null on failure).
GdkPixbuf* PictureOf(GtkWidget* window);

}  // namespace gui_test

#endif  // QUILLMARK_TESTS_GUI_GUI_TEST_SUPPORT_H_
