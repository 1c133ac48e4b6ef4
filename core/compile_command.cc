#include "core/compile_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/built_in_values.h"
#include "core/compile_script.h"
#include "core/copy_attributes.h"
#include "core/copy_file_deleter.h"
#include "core/file_error.h"
#include "core/folder_reader.h"
#include "core/site_memory.h"
#include "core/tree_copy.h"
#include "core/web_server_access.h"

namespace quillmark {

namespace {

bool FolderExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The copy is incomplete: say what failed first, why, and how much is missing.
FileError IncompleteCopyError(const CopyFailures& failures) {
  std::string rest = "; ";
  rest += std::to_string(failures.count);
  rest += failures.count == 1 ? " entry was" : " entries were";
  rest += " not copied, so the compile script was not written";
  return MakeFileError(failures.first_what, failures.first_path, failures.first_errno, rest);
}

}  // namespace

std::string CompileScriptUrl(const DerivedNames& names) {
  return std::string("http://") + kLocalWebHost + "/" +
         PercentEncodePath(names.site_url_path + kOutputFolderSuffix + "/" + kCompileScriptName);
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

  // The output folder is the copy of the site folder: it gets the site
  // folder's group, ACL and mode, as every folder of the copy gets its
  // source's, and is the user's alone until it has them. mkdir never reuses
  // what is already there (a file, a link): the copy only ever goes into a
  // folder this command made. An existing folder (or a link to one) is
  // refused with a message, anything else in the way is an error.
  if (mkdir(names.output_dir.c_str(), 0700) != 0) {
    int error = errno;
    if (error == EEXIST && FolderExists(names.output_dir)) {
      ui.ShowMessage(kOutputFolderExistsMessage);
      return;
    }
    throw MakeFileError("Cannot create folder", names.output_dir, error);
  }
  // Opened once, right after it was made, without following a link: the
  // copy, the deletions and the script all go into this folder, whatever
  // may take its name meanwhile.
  OpenFolder output;
  if (!output.Open(nullptr, names.output_dir, /*follow_link=*/false)) {
    int error = errno;
    throw MakeFileError("Cannot open folder", names.output_dir, error);
  }
  if (const int error = KeepFolderAccess(site_root, &output); error != 0) {
    throw MakeFileError("Cannot set the access of folder", names.output_dir, error);
  }
  // Who the web server's PHP runs as is found before anything is copied,
  // so that without a web server nothing is made. It gets no access to
  // anything of the copy until the copy is complete: until then its PHP
  // could plant or swap what the copy goes into.
  WebServerWriters writers;
  if (!FindWebServerWriters(names.output_dir, ui, &writers)) return;
  MadeFolders made(writers);
  // The site folder is opened once: what the web server may reach in it is
  // judged from the very folder that is copied, whatever takes its name.
  OpenFolder site;
  if (!site.Open(nullptr, site_root) ||
      made.Add(site.fd(), output.fd(), "", /*through_link=*/true) != 0) {
    int error = errno;
    throw MakeFileError("Cannot open folder", site_root, error);
  }
  // What the web server may reach is judged from each source folder and
  // linked file as the copy opens it, never by name again once its PHP
  // could change what a name leads to.
  const FolderMadeFunction record_folder = [&made](int source_fd, int folder_fd,
                                                   const std::string& relative, bool through_link) {
    return made.Add(source_fd, folder_fd, relative, through_link);
  };
  const FileMadeFunction close_file = [&made](int source_folder_fd, const std::string& name,
                                              int source_fd, int copy_fd, bool through_link) {
    return made.CloseFileOutOfReach(source_folder_fd, name, source_fd, copy_fd, through_link);
  };
  const FileMadeFunction* file_made = writers.uids.empty() ? nullptr : &close_file;

  // The check marks as they are now, in case the list is rebuilt for
  // another site while the copy lets clicks through. These files are not
  // copied at all: they would only be deleted from the copy again.
  const std::vector<std::string> checked_at_start = window.Files().CheckedEntries();
  FilesToLeaveOut leave_out(checked_at_start);
  RememberUntickedFiles(window, site_root);

  CopyFailures failures;
  {
    BusyScope busy(ui);
    CopyFolderTree(
        std::move(site), site_root, output, names.output_dir, [&ui] { return ui.PumpEvents(); },
        &failures, &leave_out, writers.uids.empty() ? nullptr : &record_folder, file_made);
  }
  if (failures.stopped) return;  // the program is closing; what was copied stays

  // The check marks as they are now, so that marks changed during the copy
  // count. A list rebuilt for another site in the meantime says nothing
  // about this copy: the marks from the start of the command hold then.
  const bool marks_changed =
      window.SiteRoot() == site_root && !window.Files().CheckedEntriesAre(checked_at_start);
  std::vector<std::string> checked_now;
  if (marks_changed) checked_now = window.Files().CheckedEntries();
  const std::vector<std::string>& checked = marks_changed ? checked_now : checked_at_start;
  // The marks this compile goes by are the ones to remember: a file unticked
  // during the copy stays source now and must come back unticked next time.
  if (marks_changed) RememberUntickedFiles(window, site_root);
  const std::vector<std::string_view> left_out = leave_out.LeftOut();
  std::unordered_set<std::string_view> not_in_copy;
  if (marks_changed) {
    not_in_copy.insert(left_out.begin(), left_out.end());
    // A file left out whose mark was taken away meanwhile is copied now.
    const std::unordered_set<std::string_view> still_checked(checked.begin(), checked.end());
    BusyScope busy(ui);
    for (const std::string_view path : left_out) {
      if (still_checked.count(path) != 0) continue;
      if (!ui.PumpEvents()) return;  // the program is closing
      CopyFileBelow(site_root, output, names.output_dir, std::string(path), &failures, file_made);
      not_in_copy.erase(path);
    }
  }

  std::string undeleted_path;
  int undeleted_errno = 0;
  {
    // The copy holds no links, and none is followed on the way down.
    CopyFileDeleter deleter(output.fd());
    // With the marks unchanged the files left out come in the order of
    // `checked` itself: no set is needed to pass them by.
    size_t next_left_out = 0;
    for (const std::string& relative_path : checked) {
      if (!marks_changed) {
        if (next_left_out < left_out.size() && left_out[next_left_out] == relative_path) {
          ++next_left_out;
          continue;
        }
      } else if (not_in_copy.count(relative_path) != 0) {
        continue;
      }
      // A file that is not in the copy (not copied, or listed anew during
      // the copy) has nothing to delete.
      if (!deleter.Delete(relative_path) && errno != ENOENT && errno != ENOTDIR &&
          undeleted_path.empty()) {
        undeleted_errno = errno;
        undeleted_path = names.output_dir + "/" + relative_path;
      }
    }
  }

  if (failures.Any()) throw IncompleteCopyError(failures);
  // A checked file left in the copy would be published as source.
  if (!undeleted_path.empty()) {
    throw MakeFileError("Cannot delete file", undeleted_path, undeleted_errno);
  }

  // Into the folder opened above, not by its path again.
  WriteCompileScriptAt(output.fd(), kCompileScriptName, names.output_dir + "/" + kCompileScriptName,
                       checked, names.site_folder_name, names.output_folder_name,
                       names.site_url_path);
  // The copy is complete: the web server may now write its compiled files,
  // through the folders the copy made and nowhere else.
  GiveWebServerAccess(output, names.output_dir, made, checked, writers);
  // Nothing of the copy stays open while the browser runs: the drive can be
  // unmounted, and a folder deleted meanwhile is gone.
  output.Close();
  open_in_browser(CompileScriptUrl(names));
}

}  // namespace quillmark
