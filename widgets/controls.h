// Thin wrappers over the GTK widgets a layout holds. They do not own their
// widget: the form does.
#ifndef QUILLMARK_WIDGETS_CONTROLS_H_
#define QUILLMARK_WIDGETS_CONTROLS_H_

#include <string>
#include <vector>

#include "core/user_interface.h"
#include "widgets/gtk_fwd.h"

namespace widgets {

class TLabel {
 public:
  explicit TLabel(GtkWidget* label) : label_(label) {}
  std::string Caption() const;
  void SetCaption(const std::string& text);
  /// A text wider than the room the label has is shown with an ellipsis in
  /// its middle; its tooltip and its accessible name and description are
  /// then the whole text.
  void ShortenInTheMiddle();
  GtkWidget* Handle() const { return label_; }

 private:
  GtkWidget* label_;
};

/// A one-line edit. Its text is kept as raw bytes: a path that is not valid
/// UTF-8 is shown in a readable form but read back exactly as it was set.
class TEdit {
 public:
  explicit TEdit(GtkWidget* entry) : entry_(entry) {}
  std::string Text() const { return text_; }
  void SetText(const std::string& text);
  GtkWidget* Handle() const { return entry_; }

 private:
  GtkWidget* entry_;
  std::string text_;
};

/// A read-only text of several lines.
class TMemo {
 public:
  explicit TMemo(GtkWidget* text_view) : view_(text_view) {}
  void SetLines(const std::vector<std::string>& lines);
  std::vector<std::string> Lines() const;
  GtkWidget* Handle() const { return view_; }

 private:
  GtkWidget* view_;
};

/// A list of texts with one check mark each; several entries can be
/// selected at once. Entries keep the raw bytes they were added with; names
/// that are not valid UTF-8 are displayed in a readable form.
class TCheckListBox : public quillmark::FileList {
 public:
  /// `tree_view` is a GtkTreeView from the layout; the list builds its model
  /// and columns.
  explicit TCheckListBox(GtkWidget* tree_view);
  ~TCheckListBox() override;
  TCheckListBox(const TCheckListBox&) = delete;
  TCheckListBox& operator=(const TCheckListBox&) = delete;

  void Clear() override;
  void Add(const std::string& relative_path) override;
  void AddInFolder(const std::string& folder, const std::string& name) override;
  int Count() const override;
  std::string EntryText(int index) const override;
  bool Checked(int index) const override;
  void SetChecked(int index, bool checked) override;
  void SetAllChecked(bool checked) override;
  std::vector<std::string> CheckedEntries() const override;
  bool CheckedEntriesAre(const std::vector<std::string>& entries) const override;

  /// The model is detached from the view while many entries change; the
  /// view shows the result once at EndUpdate.
  void BeginUpdate() override;
  void EndUpdate() override;

  /// What the list shows for entry `index`.
  std::string DisplayText(int index) const;

  GtkWidget* Handle() const { return view_; }

 private:
  // GTK callbacks: C frames lie above them, so nothing may be thrown.
  static void OnToggled(void* renderer, char* path, void* self) noexcept;
  static int OnKeyPress(GtkWidget* view, void* event, void* self) noexcept;

  /// Flips the check mark of every selected entry, or of the entry under
  /// the cursor when none is selected.
  void ToggleSelected();
  void Toggle(int index);

  /// Tells the view (when it shows the model) of a new last entry, and
  /// widens the text column for it.
  void Added(size_t longest_before);
  /// Tells the view (when it shows the model) that entry `index` changed.
  void RowChanged(int index);
  /// Tells the view (when it shows the model) of entry `index`, new or
  /// changed.
  void TellView(int index, bool inserted);
  void CheckIndex(int index) const;

  GtkWidget* view_;
  GtkTreeModel* model_;
  int update_depth_ = 0;
  GtkTreeViewColumn* text_column_ = nullptr;

  /// Makes the text column wide enough for the longest entry (estimated from
  /// the font's average character width, so no entry is measured), so the
  /// horizontal scroll bar shows only when a name does not fit.
  void FitTextColumn();
};

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_CONTROLS_H_
