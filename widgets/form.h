// A top-level window built from the layout registered under its class name.
#ifndef QUILLMARK_WIDGETS_FORM_H_
#define QUILLMARK_WIDGETS_FORM_H_

#include <initializer_list>
#include <string>

#include "widgets/gtk_fwd.h"

namespace widgets {

class TForm {
 public:
  /// Builds the window from the layout registered under `class_name`. The
  /// window starts hidden. Throws std::runtime_error when the layout is
  /// missing or broken (a fault of the program itself).
  explicit TForm(const std::string& class_name);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  GtkWidget* Handle() const { return window_; }

  /// Shows the window without making it modal and brings it to the front.
  void Show();
  void Hide();
  bool Visible() const;

  /// Shows the busy pointer over the window while `busy` calls outnumber
  /// the others; the change is on screen at once, even when no events run.
  void SetBusyCursor(bool busy);

  /// Closing the main form ends the program; closing any other form hides it.
  void MakeMainForm();

 protected:
  /// The control with `name` in the layout; throws when there is none.
  GtkWidget* Control(const char* name) const;

  /// Tab order of the controls named, all children of the same container.
  void SetTabOrder(std::initializer_list<const char*> names);

  void SetIcon(const char* const* xpm_data);

  /// The name by which screen readers (and AT-SPI tools) know the control.
  void SetAccessibleName(const char* control, const char* name);

  /// The control that has focus when the window is first shown.
  void SetInitialFocus(const char* name);

 private:
  static int OnDeleteEvent(GtkWidget* widget, void* event, void* self) noexcept;
  static void OnRealize(GtkWidget* widget, void* self) noexcept;

  std::string class_name_;
  GtkBuilder* builder_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool is_main_form_ = false;
  int busy_depth_ = 0;
};

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_FORM_H_
