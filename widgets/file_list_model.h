// The check list's model: GTK asks it for the rows it draws, and nothing
// exists per row until then.
#ifndef QUILLMARK_WIDGETS_FILE_LIST_MODEL_H_
#define QUILLMARK_WIDGETS_FILE_LIST_MODEL_H_

#include "widgets/gtk_fwd.h"
#include "widgets/name_table.h"

namespace widgets {

/// The model's columns.
enum FileListColumn {
  kFileListChecked,  // gboolean: the entry's mark
  kFileListPath,     // string: the raw bytes of the relative path
  kFileListColumns,
};

/// A new list model (one reference, the caller's) over an empty table.
GtkTreeModel* NewFileListModel();

/// The entries and marks behind `model`. Changing them tells no view: the
/// owner of the model reports changes (or detaches the model around them).
NameTable& FileListTable(GtkTreeModel* model);

/// Makes every iterator handed out so far invalid; for after a refill.
void ForgetFileListIters(GtkTreeModel* model);

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_FILE_LIST_MODEL_H_
