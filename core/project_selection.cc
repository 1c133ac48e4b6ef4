#include "core/project_selection.h"

#include <string>

#include "core/discovery.h"
#include "core/path_rules.h"

namespace quillmark {

void ChooseWebServerRoot(MainWindowState& window) {
  std::string folder;
  if (!window.Ui().ChooseFolder(&folder)) return;
  window.SetWebServerRoot(folder);
}

void ChooseSiteRoot(MainWindowState& window) {
  if (window.WebServerRoot().empty()) {
    window.Ui().ShowMessage(kNoWebServerRootMessage);
    return;
  }
  std::string folder;
  if (!window.Ui().ChooseFolder(&folder)) return;
  if (!IsUnderRoot(window.WebServerRoot(), folder)) {
    window.Ui().ShowMessage(kSiteRootNotBelowMessage);
    return;
  }
  window.SetSiteRoot(folder);
  FileList& files = window.Files();
  {
    BusyScope busy(window.Ui());
    FileListUpdate update(files);
    files.Clear();
    ListMatchingFiles(files, window.SiteRoot(), kPhpFileMask);
    SetAllChecked(files, true);
  }
  window.SetOutputDirCaption(window.SiteRoot() + kOutputFolderSuffix);
}

void SetAllChecked(FileList& list, bool checked) { list.SetAllChecked(checked); }

}  // namespace quillmark
