// Modal dialogs: the OK message box and the folder chooser.
#ifndef QUILLMARK_WIDGETS_DIALOGS_H_
#define QUILLMARK_WIDGETS_DIALOGS_H_

#include <string>

#include "widgets/gtk_fwd.h"

namespace widgets {

/// Modal box over `parent` (may be null) with `text` and one OK button,
/// titled with the application's title. Returns when it is closed.
void ShowMessageBox(GtkWidget* parent, const std::string& text);

/// Keeps a message box within the screen however long its text: the text
/// wraps, anywhere in a word that is wider than a line, and scrolls when it
/// is taller than half the screen, so that the buttons stay in reach.
void FitMessageBoxToScreen(GtkWidget* box);

/// The folder chooser. One instance is kept per window and reused: unless
/// told otherwise, it opens with the folder confirmed last selected.
class TSelectDirectoryDialog {
 public:
  explicit TSelectDirectoryDialog(std::string title) : title_(std::move(title)) {}

  const std::string& Title() const { return title_; }

  /// The folder to show selected when the chooser opens.
  void SetFileName(const std::string& folder) { file_name_ = folder; }
  /// The folder to open in when no folder is to be selected.
  void SetInitialDir(const std::string& folder) { initial_dir_ = folder; }

  /// Runs the chooser modally over `parent`. True when the user confirmed a
  /// folder, which FileName() then gives as an absolute path without a
  /// trailing "/" (the file-system root excepted).
  bool Execute(GtkWidget* parent);
  const std::string& FileName() const { return file_name_; }

 private:
  std::string title_;
  std::string file_name_;
  std::string initial_dir_;
};

/// Strips trailing "/" from a folder path, leaving "/" itself.
std::string WithoutTrailingSlash(std::string path);

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_DIALOGS_H_
