// Forward declarations of the GTK types our headers mention, so that only
// .cc files include <gtk/gtk.h>.
#ifndef QUILLMARK_WIDGETS_GTK_FWD_H_
#define QUILLMARK_WIDGETS_GTK_FWD_H_

extern "C" {
typedef struct _GtkWidget GtkWidget;                  // NOLINT(bugprone-reserved-identifier)
typedef struct _GtkWindow GtkWindow;                  // NOLINT(bugprone-reserved-identifier)
typedef struct _GtkBuilder GtkBuilder;                // NOLINT(bugprone-reserved-identifier)
typedef struct _GtkTreeModel GtkTreeModel;            // NOLINT(bugprone-reserved-identifier)
typedef struct _GtkTreeViewColumn GtkTreeViewColumn;  // NOLINT(bugprone-reserved-identifier)
}

#endif  // QUILLMARK_WIDGETS_GTK_FWD_H_
