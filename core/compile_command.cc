#include "core/compile_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/built_in_values.h"
#include "core/compile_script.h"
#include "core/file_error.h"
#include "core/tree_copy.h"

namespace quillmark {

namespace {

bool FolderExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The copy is incomplete: say what failed first, why, and how much is missing.
FileError IncompleteCopyError(const CopyFailures& failures) {
  FileError first = MakeFileError(failures.first_what, failures.first_path,
                                  failures.first_errno);
  std::string message = first.what();
  message += "; ";
  message += std::to_string(failures.count);
  message += failures.count == 1 ? " entry was" : " entries were";
  message += " not copied, so the compile script was not written";
  return FileError(message);
}

}  // namespace

std::string CompileScriptUrl(const DerivedNames& names) {
  return std::string("http://") + kLocalWebHost + "/" +
         PercentEncodePath(names.site_url_path + kOutputFolderSuffix + "/" +
                           kCompileScriptName);
}

void RunCompileCommand(MainWindowState& window, const OpenInBrowserFunction& open_in_browser) {
  const std::string web_server_root = window.WebServerRoot();
  const std::string site_root = window.SiteRoot();
  Dialogs& ui = window.Ui();
  if (web_server_root.empty()) {
    ui.ShowMessage(kNoWebServerRootSelectedMessage);
    return;
  }
  if (!IsUnderRoot(web_server_root, site_root)) {
    ui.ShowMessage(kSiteRootNotSubpathMessage);
    return;
  }
  if (window.Files().Count() == 0) {
    ui.ShowMessage(kNoFileSelectedMessage);
    return;
  }
  const DerivedNames names = DeriveNames(web_server_root, site_root);
  if (FolderExists(names.output_dir)) {
    ui.ShowMessage(kOutputFolderExistsMessage);
    return;
  }

  // mkdir never reuses what is already there (a file, a link): the copy
  // only ever goes into a folder this command made.
  if (mkdir(names.output_dir.c_str(), 0777) != 0) {
    throw MakeFileError("Cannot create folder", names.output_dir, errno);
  }

  CopyFailures failures;
  {
    BusyScope busy(ui);
    CopyFolderTree(site_root, names.output_dir, [&ui] { return ui.PumpEvents(); },
                   &failures);
  }
  if (failures.stopped) return;  // the program is closing; what was copied stays

  // The list as it is now: a click during the copy may have rebuilt it.
  FileList& files = window.Files();
  const int count = files.Count();
  std::vector<std::string> selected;
  for (int i = 0; i < count; ++i) {
    if (!files.Checked(i)) continue;
    std::string relative_path = files.EntryText(i);
    // The copy holds no links, so this removes the copy and nothing else.
    unlink((names.output_dir + "/" + relative_path).c_str());
    selected.push_back(ToScriptPath(relative_path));
  }

  if (failures.Any()) throw IncompleteCopyError(failures);

  WriteCompileScript(names.output_dir + "/" + kCompileScriptName, selected,
                     names.site_folder_name, names.output_folder_name,
                     names.site_url_path);
  open_in_browser(CompileScriptUrl(names));
}

}  // namespace quillmark
