// The main window: the two roots, the list of PHP files and the output
// folder live in its controls; its buttons are the program's commands.
#ifndef QUILLMARK_UI_UNIT1_H_
#define QUILLMARK_UI_UNIT1_H_

#include <memory>
#include <string>

#include "core/user_interface.h"
#include "widgets/controls.h"
#include "widgets/dialogs.h"
#include "widgets/form.h"

namespace quillmark {

class TForm2;

/// Registers the main window's layout. Runs before the toolkit starts.
void Unit1Initialization();

class TForm1 : public widgets::TForm, public MainWindowState, public Dialogs {
 public:
  TForm1();
  ~TForm1() override;

  /// The About window that ButtonAboutClick shows. Without one, the first
  /// click builds one of its own: until then nothing of it shows, and the
  /// program starts sooner without it.
  void SetAboutForm(TForm2* about) { about_form_ = about; }

  // Click handlers: the program's commands.
  void ButtonWebserverRootClick();
  void ButtonWebsiteRootClick();
  void ButtonCompileClick();
  void ButtonAboutClick();

  // MainWindowState
  std::string WebServerRoot() const override { return EditWebserverRoot.Text(); }
  void SetWebServerRoot(const std::string& path) override;
  std::string SiteRoot() const override { return EditWebsiteRoot.Text(); }
  void SetSiteRoot(const std::string& path) override;
  void SetOutputDirCaption(const std::string& text) override;
  FileList& Files() override { return CheckListBox; }
  Dialogs& Ui() override { return *this; }
  std::string SiteRecordPath() const override { return site_record_path_; }

  // Dialogs
  void ShowMessage(const std::string& text) override;
  bool ChooseFolder(const ChooserStart& start, std::string* folder) override;
  bool PumpEvents() override;
  void SetBusy(bool busy) override { SetBusyCursor(busy); }

  widgets::TLabel LabelInfo3;
  widgets::TLabel LabelOutputDir;
  widgets::TLabel Label2;
  widgets::TLabel LabelInfo;
  widgets::TLabel LabelInfo2;
  widgets::TCheckListBox CheckListBox;
  widgets::TEdit EditWebserverRoot;
  widgets::TEdit EditWebsiteRoot;
  GtkWidget* const ButtonWebserverRoot;
  GtkWidget* const ButtonWebsiteRoot;
  GtkWidget* const ButtonCompile;
  GtkWidget* const ButtonAbout;
  widgets::TSelectDirectoryDialog SelectDirectoryDialog1;

 private:
  const std::string site_record_path_;
  TForm2* about_form_ = nullptr;
  std::unique_ptr<TForm2> own_about_form_;
};

}  // namespace quillmark

#endif  // QUILLMARK_UI_UNIT1_H_
