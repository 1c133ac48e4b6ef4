#include "widgets/controls.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <stdexcept>

#include "widgets/application.h"
#include "widgets/readable_text.h"

namespace widgets {

namespace {

enum CheckListColumn { kColumnChecked, kColumnPath, kColumnCount };

}  // namespace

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

TCheckListBox::TCheckListBox(GtkWidget* tree_view) : view_(tree_view) {
  store_ = gtk_list_store_new(kColumnCount, G_TYPE_BOOLEAN, G_TYPE_STRING);
  GtkTreeView* view = GTK_TREE_VIEW(view_);
  gtk_tree_view_set_headers_visible(view, FALSE);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(view), GTK_SELECTION_MULTIPLE);

  GtkCellRenderer* toggle = gtk_cell_renderer_toggle_new();
  g_signal_connect(toggle, "toggled", G_CALLBACK(OnToggled), this);
  GtkTreeViewColumn* check_column =
      gtk_tree_view_column_new_with_attributes("", toggle, "active", kColumnChecked, nullptr);
  gtk_tree_view_column_set_sizing(check_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(check_column, 24);
  gtk_tree_view_append_column(view, check_column);

  // Names are stored as raw bytes and converted only for the rows on screen.
  GtkCellRenderer* text = gtk_cell_renderer_text_new();
  GtkTreeViewColumn* text_column = gtk_tree_view_column_new();
  gtk_tree_view_column_pack_start(text_column, text, TRUE);
  gtk_tree_view_column_set_cell_data_func(
      text_column, text,
      [](GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter,
         gpointer) noexcept {
        gchar* raw = nullptr;
        gtk_tree_model_get(model, iter, kColumnPath, &raw, -1);
        // A row whose name cannot be shown stays empty; a report would
        // open in the middle of drawing.
        std::string shown;
        try {
          shown = ReadableText(raw ? raw : "");
        } catch (...) {
        }
        g_object_set(cell, "text", shown.c_str(), nullptr);
        g_free(raw);
      },
      nullptr, nullptr);
  gtk_tree_view_column_set_sizing(text_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(text_column, 1);
  text_column_ = text_column;
  gtk_tree_view_append_column(view, text_column);

  // Every row has the same height, so the view need not measure 100,000 of
  // them.
  gtk_tree_view_set_fixed_height_mode(view, TRUE);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(OnKeyPress), this);
  gtk_tree_view_set_model(view, GTK_TREE_MODEL(store_));
}

TCheckListBox::~TCheckListBox() { g_object_unref(store_); }

void TCheckListBox::Clear() {
  gtk_list_store_clear(store_);
  count_ = 0;
  longest_entry_ = 0;
  if (update_depth_ == 0) FitTextColumn();
}

void TCheckListBox::Add(const std::string& relative_path) {
  gtk_list_store_insert_with_values(store_, nullptr, count_, kColumnChecked, FALSE, kColumnPath,
                                    relative_path.c_str(), -1);
  ++count_;
  if (relative_path.size() > longest_entry_) {
    longest_entry_ = relative_path.size();
    if (update_depth_ == 0) FitTextColumn();
  }
}

namespace {

GtkTreeIter NthRow(GtkListStore* store, int index, int count) {
  if (index < 0 || index >= count) {
    throw std::out_of_range("List index (" + std::to_string(index) + ") out of bounds");
  }
  GtkTreeIter iter;
  gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, index);
  return iter;
}

}  // namespace

std::string TCheckListBox::EntryText(int index) const {
  GtkTreeIter iter = NthRow(store_, index, count_);
  gchar* raw = nullptr;
  gtk_tree_model_get(GTK_TREE_MODEL(store_), &iter, kColumnPath, &raw, -1);
  std::string text = raw ? raw : "";
  g_free(raw);
  return text;
}

std::string TCheckListBox::DisplayText(int index) const { return ReadableText(EntryText(index)); }

bool TCheckListBox::Checked(int index) const {
  GtkTreeIter iter = NthRow(store_, index, count_);
  gboolean checked = FALSE;
  gtk_tree_model_get(GTK_TREE_MODEL(store_), &iter, kColumnChecked, &checked, -1);
  return checked;
}

void TCheckListBox::SetChecked(int index, bool checked) {
  GtkTreeIter iter = NthRow(store_, index, count_);
  gtk_list_store_set(store_, &iter, kColumnChecked, checked ? TRUE : FALSE, -1);
}

void TCheckListBox::SetAllChecked(bool checked) {
  BeginUpdate();
  GtkTreeModel* model = GTK_TREE_MODEL(store_);
  GtkTreeIter iter;
  for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more;
       more = gtk_tree_model_iter_next(model, &iter)) {
    gtk_list_store_set(store_, &iter, kColumnChecked, checked ? TRUE : FALSE, -1);
  }
  EndUpdate();
}

std::vector<std::string> TCheckListBox::CheckedEntries() const {
  std::vector<std::string> checked;
  GtkTreeModel* model = GTK_TREE_MODEL(store_);
  GtkTreeIter iter;
  for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more;
       more = gtk_tree_model_iter_next(model, &iter)) {
    gboolean is_checked = FALSE;
    gchar* raw = nullptr;
    gtk_tree_model_get(model, &iter, kColumnChecked, &is_checked, kColumnPath, &raw, -1);
    if (is_checked) checked.emplace_back(raw ? raw : "");
    g_free(raw);
  }
  return checked;
}

void TCheckListBox::BeginUpdate() {
  if (update_depth_++ == 0) {
    g_object_ref(store_);
    gtk_tree_view_set_model(GTK_TREE_VIEW(view_), nullptr);
  }
}

void TCheckListBox::FitTextColumn() {
  PangoContext* context = gtk_widget_get_pango_context(view_);
  PangoFontMetrics* metrics =
      pango_context_get_metrics(context, pango_context_get_font_description(context), nullptr);
  int char_width = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(metrics));
  pango_font_metrics_unref(metrics);
  // Names are mostly narrow ASCII; a little slack covers wide letters.
  int width = static_cast<int>(longest_entry_) * char_width + 4 * char_width;
  gtk_tree_view_column_set_fixed_width(text_column_, width > 1 ? width : 1);
}

void TCheckListBox::EndUpdate() {
  if (--update_depth_ == 0) {
    FitTextColumn();
    gtk_tree_view_set_model(GTK_TREE_VIEW(view_), GTK_TREE_MODEL(store_));
    g_object_unref(store_);
  }
}

void TCheckListBox::Toggle(void* row) {
  auto* iter = static_cast<GtkTreeIter*>(row);
  gboolean checked = FALSE;
  gtk_tree_model_get(GTK_TREE_MODEL(store_), iter, kColumnChecked, &checked, -1);
  gtk_list_store_set(store_, iter, kColumnChecked, !checked, -1);
}

void TCheckListBox::ToggleSelected() {
  GtkTreeView* view = GTK_TREE_VIEW(view_);
  GtkTreeModel* model = GTK_TREE_MODEL(store_);
  GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view), nullptr);
  if (!rows) {
    GtkTreePath* cursor = nullptr;
    gtk_tree_view_get_cursor(view, &cursor, nullptr);
    if (cursor) rows = g_list_append(rows, cursor);
  }
  for (GList* item = rows; item; item = item->next) {
    GtkTreeIter iter;
    if (gtk_tree_model_get_iter(model, &iter, static_cast<GtkTreePath*>(item->data))) {
      Toggle(&iter);
    }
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
      auto* list = static_cast<TCheckListBox*>(self);
      GtkTreeIter iter;
      if (gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(list->store_), &iter, row.c_str())) {
        list->Toggle(&iter);
      }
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
