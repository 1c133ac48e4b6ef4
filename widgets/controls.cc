#include "widgets/controls.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <stdexcept>
#include <string_view>

#include "widgets/application.h"
#include "widgets/file_list_model.h"
#include "widgets/readable_text.h"

namespace widgets {

std::string TLabel::Caption() const { return gtk_label_get_text(GTK_LABEL(label_)); }

void TLabel::SetCaption(const std::string& text) {
  const std::string shown = ReadableText(text);
  gtk_label_set_text(GTK_LABEL(label_), shown.c_str());
  if (gtk_label_get_ellipsize(GTK_LABEL(label_)) == PANGO_ELLIPSIZE_NONE) return;
  // What is cut from the window can still be read whole.
  gtk_widget_set_tooltip_text(label_, shown.empty() ? nullptr : shown.c_str());
  AtkObject* accessible = gtk_widget_get_accessible(label_);
  atk_object_set_name(accessible, shown.c_str());
  atk_object_set_description(accessible, shown.c_str());
}

void TLabel::ShortenInTheMiddle() {
  gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_MIDDLE);
}

void TEdit::SetText(const std::string& text) {
  text_ = text;
  gtk_entry_set_text(GTK_ENTRY(entry_), ReadableText(text).c_str());
}

void TMemo::SetLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
  gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<gint>(text.size()));
  GtkTextIter start;
  gtk_text_buffer_get_start_iter(buffer, &start);
  gtk_text_buffer_place_cursor(buffer, &start);
}

std::vector<std::string> TMemo::Lines() const {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::vector<std::string> lines;
  std::string current;
  for (const gchar* p = text; *p; ++p) {
    if (*p == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  lines.push_back(current);
  g_free(text);
  return lines;
}

TCheckListBox::TCheckListBox(GtkWidget* tree_view) : view_(tree_view), model_(NewFileListModel()) {
  GtkTreeView* view = GTK_TREE_VIEW(view_);
  gtk_tree_view_set_headers_visible(view, FALSE);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(view), GTK_SELECTION_MULTIPLE);

  GtkCellRenderer* toggle = gtk_cell_renderer_toggle_new();
  g_signal_connect(toggle, "toggled", G_CALLBACK(OnToggled), this);
  GtkTreeViewColumn* check_column =
      gtk_tree_view_column_new_with_attributes("", toggle, "active", kFileListChecked, nullptr);
  gtk_tree_view_column_set_sizing(check_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(check_column, 24);
  gtk_tree_view_append_column(view, check_column);

  // Names are kept as raw bytes and converted only for the rows on screen.
  GtkCellRenderer* text = gtk_cell_renderer_text_new();
  GtkTreeViewColumn* text_column = gtk_tree_view_column_new();
  gtk_tree_view_column_pack_start(text_column, text, TRUE);
  gtk_tree_view_column_set_cell_data_func(
      text_column, text,
      [](GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter,
         gpointer) noexcept {
        // A row whose name cannot be shown stays empty; a report would
        // open in the middle of drawing.
        std::string shown;
        const NameTable& table = FileListTable(model);
        const auto row = static_cast<size_t>(GPOINTER_TO_INT(iter->user_data));
        try {
          if (row < table.Count()) shown = ReadableText(table.Path(row));
        } catch (...) {
        }
        g_object_set(cell, "text", shown.c_str(), nullptr);
      },
      nullptr, nullptr);
  gtk_tree_view_column_set_sizing(text_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(text_column, 1);
  text_column_ = text_column;
  gtk_tree_view_append_column(view, text_column);

  // Every row has the same height, so the view need not measure 100,000 of
  // them, and asks the model only for the rows it shows.
  gtk_tree_view_set_fixed_height_mode(view, TRUE);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(OnKeyPress), this);
  gtk_tree_view_set_model(view, model_);
}

TCheckListBox::~TCheckListBox() { g_object_unref(model_); }

int TCheckListBox::Count() const { return static_cast<int>(FileListTable(model_).Count()); }

void TCheckListBox::Clear() {
  if (update_depth_ == 0) {
    // A view is told of each removed row; one that shows no model needs
    // telling nothing, and is shown the empty list at the end.
    BeginUpdate();
    Clear();
    EndUpdate();
    return;
  }
  FileListTable(model_).Clear();
  ForgetFileListIters(model_);
}

void TCheckListBox::Add(const std::string& relative_path) {
  const size_t longest = FileListTable(model_).LongestPath();
  FileListTable(model_).Add(relative_path);
  Added(longest);
}

void TCheckListBox::AddInFolder(const std::string& folder, const std::string& name) {
  const size_t longest = FileListTable(model_).LongestPath();
  FileListTable(model_).Add(folder, name);
  Added(longest);
}

void TCheckListBox::Added(size_t longest_before) {
  if (update_depth_ > 0) return;
  TellView(Count() - 1, true);
  if (FileListTable(model_).LongestPath() > longest_before) FitTextColumn();
}

void TCheckListBox::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index (" + std::to_string(index) + ") out of bounds");
  }
}

void TCheckListBox::RowChanged(int index) { TellView(index, false); }

void TCheckListBox::TellView(int index, bool inserted) {
  if (update_depth_ > 0) return;
  GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
  GtkTreeIter iter;
  if (gtk_tree_model_get_iter(model_, &iter, path)) {
    if (inserted) {
      gtk_tree_model_row_inserted(model_, path, &iter);
    } else {
      gtk_tree_model_row_changed(model_, path, &iter);
    }
  }
  gtk_tree_path_free(path);
}

std::string TCheckListBox::EntryText(int index) const {
  CheckIndex(index);
  return FileListTable(model_).Path(static_cast<size_t>(index));
}

std::string TCheckListBox::DisplayText(int index) const { return ReadableText(EntryText(index)); }

bool TCheckListBox::Checked(int index) const {
  CheckIndex(index);
  return FileListTable(model_).Marked(static_cast<size_t>(index));
}

void TCheckListBox::SetChecked(int index, bool checked) {
  CheckIndex(index);
  FileListTable(model_).SetMark(static_cast<size_t>(index), checked);
  RowChanged(index);
}

void TCheckListBox::SetAllChecked(bool checked) {
  FileListTable(model_).SetAllMarks(checked);
  if (update_depth_ > 0) return;
  // Only the rows on screen are drawn, and only they are asked for again;
  // the rest are read from the marks whenever they come into view.
  GtkTreePath* first = nullptr;
  GtkTreePath* last = nullptr;
  if (!gtk_tree_view_get_visible_range(GTK_TREE_VIEW(view_), &first, &last)) return;
  const int from = gtk_tree_path_get_indices(first)[0];
  const int to = gtk_tree_path_get_indices(last)[0];
  gtk_tree_path_free(first);
  gtk_tree_path_free(last);
  for (int index = from; index <= to && index < Count(); ++index) RowChanged(index);
}

std::vector<std::string> TCheckListBox::CheckedEntries() const {
  const NameTable& table = FileListTable(model_);
  const size_t count = table.Count();
  // Sized once: tens of thousands of texts are new memory, each page of
  // which costs a fault, so none is made twice.
  size_t marked = 0;
  for (size_t i = 0; i < count; ++i) marked += table.Marked(i) ? 1 : 0;
  std::vector<std::string> checked;
  checked.reserve(marked);
  for (size_t i = 0; i < count; ++i) {
    if (table.Marked(i)) checked.push_back(table.Path(i));
  }
  return checked;
}

bool TCheckListBox::CheckedEntriesAre(const std::vector<std::string>& entries) const {
  const NameTable& table = FileListTable(model_);
  size_t next = 0;
  for (size_t i = 0, n = table.Count(); i < n; ++i) {
    if (!table.Marked(i)) continue;
    if (next == entries.size()) return false;
    std::string_view folder, name;
    table.PathParts(i, &folder, &name);
    const std::string_view entry = entries[next++];
    if (entry.size() != folder.size() + name.size() || entry.substr(0, folder.size()) != folder ||
        entry.substr(folder.size()) != name) {
      return false;
    }
  }
  return next == entries.size();
}

void TCheckListBox::BeginUpdate() {
  if (update_depth_++ == 0) gtk_tree_view_set_model(GTK_TREE_VIEW(view_), nullptr);
}

void TCheckListBox::FitTextColumn() {
  PangoContext* context = gtk_widget_get_pango_context(view_);
  PangoFontMetrics* metrics =
      pango_context_get_metrics(context, pango_context_get_font_description(context), nullptr);
  int char_width = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(metrics));
  pango_font_metrics_unref(metrics);
  // Names are mostly narrow ASCII; a little slack covers wide letters.
  int width = static_cast<int>(FileListTable(model_).LongestPath()) * char_width + 4 * char_width;
  gtk_tree_view_column_set_fixed_width(text_column_, width > 1 ? width : 1);
}

void TCheckListBox::EndUpdate() {
  if (--update_depth_ == 0) {
    FitTextColumn();
    gtk_tree_view_set_model(GTK_TREE_VIEW(view_), model_);
  }
}

void TCheckListBox::Toggle(int index) {
  if (index < 0 || index >= Count()) return;
  NameTable& table = FileListTable(model_);
  table.SetMark(static_cast<size_t>(index), !table.Marked(static_cast<size_t>(index)));
  RowChanged(index);
}

void TCheckListBox::ToggleSelected() {
  GtkTreeView* view = GTK_TREE_VIEW(view_);
  GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view), nullptr);
  if (!rows) {
    GtkTreePath* cursor = nullptr;
    gtk_tree_view_get_cursor(view, &cursor, nullptr);
    if (cursor) rows = g_list_append(rows, cursor);
  }
  for (GList* item = rows; item; item = item->next) {
    auto* path = static_cast<GtkTreePath*>(item->data);
    if (gtk_tree_path_get_depth(path) == 1) Toggle(gtk_tree_path_get_indices(path)[0]);
  }
  for (GList* item = rows; item; item = item->next) {
    gtk_tree_path_free(static_cast<GtkTreePath*>(item->data));
  }
  g_list_free(rows);
}

// A click on a check box and Space are commands like a button's click: they
// wait, with the rest of the input, while the program waits for the browser.
void TCheckListBox::OnToggled(void* /*renderer*/, char* path, void* self) noexcept {
  // Copying the row out of GTK's frame may fail like any command.
  TApplication::RunGuarded([path, self] {
    TApplication::RunCommand([row = std::string(path), self] {
      // The row is looked up when the command runs: a refill held before it
      // may have changed or removed it.
      GtkTreePath* path = gtk_tree_path_new_from_string(row.c_str());
      if (path && gtk_tree_path_get_depth(path) == 1) {
        static_cast<TCheckListBox*>(self)->Toggle(gtk_tree_path_get_indices(path)[0]);
      }
      if (path) gtk_tree_path_free(path);
    });
  });
}

int TCheckListBox::OnKeyPress(GtkWidget* /*view*/, void* event, void* self) noexcept {
  auto* key = static_cast<GdkEventKey*>(event);
  const guint modifiers = gtk_accelerator_get_default_mod_mask();
  if ((key->keyval != GDK_KEY_space && key->keyval != GDK_KEY_KP_Space) ||
      (key->state & modifiers) != 0) {
    return FALSE;
  }
  TApplication::RunCommand([self] { static_cast<TCheckListBox*>(self)->ToggleSelected(); });
  return TRUE;
}

}  // namespace widgets
