#include "core/project_selection.h"

#include <string>

#include "core/discovery.h"
#include "core/path_rules.h"
#include "core/site_memory.h"

namespace quillmark {

namespace {

// What the window remembers from earlier runs; nothing for a window that
// remembers nothing.
SiteRecord ReadRecordOf(const MainWindowState& window) {
  const std::string file = window.SiteRecordPath();
  return file.empty() ? SiteRecord() : ReadSiteRecord(file);
}

}  // namespace

void ChooseWebServerRoot(MainWindowState& window) {
  std::string folder;
  if (!window.Ui().ChooseFolder(WebServerRootChooserStart(window, ReadRecordOf(window)), &folder)) {
    return;
  }
  window.SetWebServerRoot(folder);
  RememberWebServerRoot(window, folder);
}

void ChooseSiteRoot(MainWindowState& window) {
  if (window.WebServerRoot().empty()) {
    window.Ui().ShowMessage(kNoWebServerRootMessage);
    return;
  }
  std::string folder;
  if (!window.Ui().ChooseFolder(SiteChooserStart(window, ReadRecordOf(window)), &folder)) return;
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
    // Read again after the chooser: another Quillmark may have compiled the
    // site while it was open.
    ApplyRememberedMarks(ReadRecordOf(window), window.SiteRoot(), files);
  }
  window.SetOutputDirCaption(window.SiteRoot() + kOutputFolderSuffix);
  RememberSiteRoot(window, folder);
}

void SetAllChecked(FileList& list, bool checked) { list.SetAllChecked(checked); }

}  // namespace quillmark
