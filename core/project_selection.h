// The two commands that choose the web server root and the site root.
#ifndef QUILLMARK_CORE_PROJECT_SELECTION_H_
#define QUILLMARK_CORE_PROJECT_SELECTION_H_

#include "core/user_interface.h"

namespace quillmark {

inline constexpr char kNoWebServerRootMessage[] = "Please select a webserver root first.";
inline constexpr char kSiteRootNotBelowMessage[] =
    "The website root must be a subfolder of the webserver root path.";

/// Lets the user pick the web server root, and remembers it for the next
/// time. Leaves the site root, the list and the output label alone, even
/// when they no longer fit.
void ChooseWebServerRoot(MainWindowState& window);

/// Lets the user pick the site root below the web server root, then fills the
/// file list with the site's PHP files, all checked but those that were
/// unticked when the site was last compiled, shows the output folder and
/// remembers the site for the next time.
void ChooseSiteRoot(MainWindowState& window);

/// Sets every check mark of `list` to `checked`.
void SetAllChecked(FileList& list, bool checked);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_PROJECT_SELECTION_H_
