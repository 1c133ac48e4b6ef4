/*
 * Presents a NameTable to GTK as a flat tree model, so a view reads names and check marks straight
 * from the table. An iterator holds just a row number and the model's stamp; GTK's calls turn
 * paths and positions into iterators through SetRow, and GetValue looks the row up when a cell is
 * wanted. Changing the table through FileListTable emits no signal, so the caller must tell the
 * view of each change or detach the model first.
 */
#include "widgets/file_list_model.h"

#include <gtk/gtk.h>

#include <string>

namespace widgets {

namespace {

// The GObject has to stay the first member, because GObject's pointers are cast directly to this
// struct. The model owns the table, from InitInstance to Finalize.
struct FileListModel {
  GObject parent;
  NameTable* table;
  int stamp;
};

struct FileListModelClass {
  GObjectClass parent_class;
};

GObjectClass* parent_class = nullptr;

// Declared ahead because Model needs the type for its cast, while the definition needs the
// callbacks below.
GType FileListModelType() noexcept;

FileListModel* Model(GtkTreeModel* model) {
  return G_TYPE_CHECK_INSTANCE_CAST(model, FileListModelType(), FileListModel);
}

int Row(const GtkTreeIter* iter) { return GPOINTER_TO_INT(iter->user_data); }

int Count(const FileListModel* model) { return static_cast<int>(model->table->Count()); }

// Points the iterator at a row, or marks it invalid with stamp 0. With 3 rows, row 2 is accepted,
// while 3 and -1 are refused.
gboolean SetRow(FileListModel* model, GtkTreeIter* iter, int row) {
  if (row < 0 || row >= Count(model)) {
    iter->stamp = 0;
    return FALSE;
  }
  iter->stamp = model->stamp;
  iter->user_data = GINT_TO_POINTER(row);
  return TRUE;
}

// The GtkTreeModel interface. GTK calls these from C: nothing may be thrown.

GtkTreeModelFlags GetFlags(GtkTreeModel* /*model*/) noexcept { return GTK_TREE_MODEL_LIST_ONLY; }

gint GetNColumns(GtkTreeModel* /*model*/) noexcept { return kFileListColumns; }

GType GetColumnType(GtkTreeModel* /*model*/, gint column) noexcept {
  return column == kFileListChecked ? G_TYPE_BOOLEAN : G_TYPE_STRING;
}

gboolean GetIter(GtkTreeModel* model, GtkTreeIter* iter, GtkTreePath* path) noexcept {
  // A row's path has exactly one index; the root path has none to read.
  if (gtk_tree_path_get_depth(path) != 1) return FALSE;
  return SetRow(Model(model), iter, gtk_tree_path_get_indices(path)[0]);
}

GtkTreePath* GetPath(GtkTreeModel* /*model*/, GtkTreeIter* iter) noexcept {
  return gtk_tree_path_new_from_indices(Row(iter), -1);
}

void GetValue(GtkTreeModel* model, GtkTreeIter* iter, gint column, GValue* value) noexcept {
  const NameTable& table = *Model(model)->table;
  const auto row = static_cast<size_t>(Row(iter));
  if (row >= table.Count()) {
    // An iterator from before a refill: nothing to show.
    g_value_init(value, GetColumnType(model, column));
    return;
  }
  if (column == kFileListChecked) {
    g_value_init(value, G_TYPE_BOOLEAN);
    g_value_set_boolean(value, table.Marked(row) ? TRUE : FALSE);
    return;
  }
  g_value_init(value, G_TYPE_STRING);
  try {
    // The value takes its own copy of the text, so the result of Path need not outlive this
    // statement.
    g_value_set_string(value, table.Path(row).c_str());
  } catch (...) {
    // Out of memory in the middle of drawing: the row shows no name.
  }
}

// Past the last row SetRow returns FALSE, which ends GTK's walk.
gboolean IterNext(GtkTreeModel* model, GtkTreeIter* iter) noexcept {
  return SetRow(Model(model), iter, Row(iter) + 1);
}

gboolean IterChildren(GtkTreeModel* model, GtkTreeIter* iter, GtkTreeIter* parent) noexcept {
  if (parent) {
    iter->stamp = 0;
    return FALSE;
  }
  // A null parent means the top level; in an empty list row 0 is already out of range, so this
  // returns FALSE.
  return SetRow(Model(model), iter, 0);
}

gboolean IterHasChild(GtkTreeModel* /*model*/, GtkTreeIter* /*iter*/) noexcept { return FALSE; }

// A null iterator asks for the number of top-level rows.
gint IterNChildren(GtkTreeModel* model, GtkTreeIter* iter) noexcept {
  return iter ? 0 : Count(Model(model));
}

gboolean IterNthChild(GtkTreeModel* model, GtkTreeIter* iter, GtkTreeIter* parent,
                      gint n) noexcept {
  if (parent) {
    iter->stamp = 0;
    return FALSE;
  }
  return SetRow(Model(model), iter, n);
}

gboolean IterParent(GtkTreeModel* /*model*/, GtkTreeIter* iter, GtkTreeIter* /*child*/) noexcept {
  iter->stamp = 0;
  return FALSE;
}

void InitTreeModel(gpointer g_iface, gpointer /*data*/) noexcept {
  auto* iface = static_cast<GtkTreeModelIface*>(g_iface);
  iface->get_flags = GetFlags;
  iface->get_n_columns = GetNColumns;
  iface->get_column_type = GetColumnType;
  iface->get_iter = GetIter;
  iface->get_path = GetPath;
  iface->get_value = GetValue;
  iface->iter_next = IterNext;
  iface->iter_children = IterChildren;
  iface->iter_has_child = IterHasChild;
  iface->iter_n_children = IterNChildren;
  iface->iter_nth_child = IterNthChild;
  iface->iter_parent = IterParent;
}

void Finalize(GObject* object) noexcept {
  delete reinterpret_cast<FileListModel*>(object)->table;
  // The parent's finalize must still run, after our own data is gone, to release what GObject
  // itself holds.
  parent_class->finalize(object);
}

void InitClass(gpointer g_class, gpointer /*data*/) noexcept {
  parent_class = static_cast<GObjectClass*>(g_type_class_peek_parent(g_class));
  static_cast<GObjectClass*>(g_class)->finalize = Finalize;
}

void InitInstance(GTypeInstance* instance, gpointer /*g_class*/) noexcept {
  auto* model = reinterpret_cast<FileListModel*>(instance);
  // GObject's C code calls this, so a failed allocation leaves a null table for NewFileListModel
  // to report.
  model->table = new (std::nothrow) NameTable;
  model->stamp = 1;
}

GType FileListModelType() noexcept {
  // Registered once, on the first call, since a type name can be registered only once in a
  // process.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(FileListModelClass);
    info.class_init = InitClass;
    info.instance_size = sizeof(FileListModel);
    info.instance_init = InitInstance;
    const GType registered = g_type_register_static(G_TYPE_OBJECT, "QuillmarkFileListModel", &info,
                                                    static_cast<GTypeFlags>(0));
    GInterfaceInfo tree_model{};
    tree_model.interface_init = InitTreeModel;
    g_type_add_interface_static(registered, GTK_TYPE_TREE_MODEL, &tree_model);
    return registered;
  }();
  return type;
}

}  // namespace

// The caller owns the returned reference. On failure the unref runs Finalize, where deleting the
// null table does nothing.
GtkTreeModel* NewFileListModel() {
  auto* model = static_cast<GtkTreeModel*>(g_object_new(FileListModelType(), nullptr));
  if (!Model(model)->table) {
    g_object_unref(model);
    throw std::bad_alloc();
  }
  return model;
}

NameTable& FileListTable(GtkTreeModel* model) { return *Model(model)->table; }

// Gives later iterators a different stamp from those made before: 1 becomes 2, and G_MAXINT wraps
// to 1 instead of overflowing.
void ForgetFileListIters(GtkTreeModel* model) {
  FileListModel* list = Model(model);
  // Never 0, the stamp of an iterator that points nowhere.
  list->stamp = list->stamp == G_MAXINT ? 1 : list->stamp + 1;
}

}  // namespace widgets
