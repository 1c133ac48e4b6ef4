// Forward declarations of the GTK types our headers mention, so that only
// .cc files include <gtk/gtk.h>.
#ifndef QUILLMARK_WIDGETS_GTK_FWD_H_
#define QUILLMARK_WIDGETS_GTK_FWD_H_

extern "C" {
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkBuilder GtkBuilder;
typedef struct _GtkListStore GtkListStore;
typedef struct _GtkTreeViewColumn GtkTreeViewColumn;
}

#endif  // QUILLMARK_WIDGETS_GTK_FWD_H_
