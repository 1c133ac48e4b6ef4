/*
 * Turns clicks in the main window into commands and gives those commands the window's controls and
 * dialogs to work through. The handlers for the two roots and for compiling pass the form itself
 * along, and the commands reach back through MainWindowState and Dialogs, which the form
 * implements. The layout has to be registered before the form is built, because the constructor
 * looks its controls up by name.
 */
#include "ui/unit1.h"

#include "core/compile_command.h"
#include "core/project_selection.h"
#include "core/site_memory.h"
#include "launch/browser_launcher.h"
#include "ui/quillmark_icon.xpm"
#include "ui/unit1_layout.h"
#include "ui/unit2.h"
#include "widgets/application.h"
#include "widgets/form_resources.h"
#include "widgets/signals.h"

namespace quillmark {

void Unit1Initialization() { widgets::RegisterFormResource("TForm1", kUnit1Layout); }

TForm1::TForm1()
    : TForm("TForm1"),
      LabelInfo3(Control("LabelInfo3")),
      LabelOutputDir(Control("LabelOutputDir")),
      Label2(Control("Label2")),
      LabelInfo(Control("LabelInfo")),
      LabelInfo2(Control("LabelInfo2")),
      CheckListBox(Control("CheckListBoxView")),
      EditWebserverRoot(Control("EditWebserverRoot")),
      EditWebsiteRoot(Control("EditWebsiteRoot")),
      ButtonWebserverRoot(Control("ButtonWebserverRoot")),
      ButtonWebsiteRoot(Control("ButtonWebsiteRoot")),
      ButtonCompile(Control("ButtonCompile")),
      ButtonAbout(Control("ButtonAbout")),
      SelectDirectoryDialog1("Select Directory"),
      site_record_path_(DefaultSiteRecordPath()) {
  SetIcon(quillmark_icon_xpm);
  LabelOutputDir.ShortenInTheMiddle();
  SetTabOrder({"CheckListBox", "ButtonWebserverRoot", "ButtonWebsiteRoot", "EditWebserverRoot",
               "EditWebsiteRoot", "ButtonCompile", "ButtonAbout"});
  SetInitialFocus("ButtonWebserverRoot");
  // The edits and the list are known by what a person reads beside them.
  SetAccessibleName("EditWebserverRoot", "Webserver root");
  SetAccessibleName("EditWebsiteRoot", "Website root");
  SetAccessibleName("CheckListBoxView", "Select files to compile");
  // Each connection keeps this pointer, so the form must stay at its address for as long as its
  // buttons can send clicks.
  widgets::ConnectClick<TForm1, &TForm1::ButtonWebserverRootClick>(ButtonWebserverRoot, this);
  widgets::ConnectClick<TForm1, &TForm1::ButtonWebsiteRootClick>(ButtonWebsiteRoot, this);
  widgets::ConnectClick<TForm1, &TForm1::ButtonCompileClick>(ButtonCompile, this);
  widgets::ConnectClick<TForm1, &TForm1::ButtonAboutClick>(ButtonAbout, this);
}

void TForm1::ButtonWebserverRootClick() { ChooseWebServerRoot(*this); }

void TForm1::ButtonWebsiteRootClick() { ChooseSiteRoot(*this); }

void TForm1::ButtonCompileClick() {
  RunCompileCommand(
      *this, [](const std::string& url) { OpenInBrowser(url, widgets::TApplication::WaitUntil); });
}

// Defined here because the header only declares TForm2: deleting through own_about_form_ needs the
// complete type.
TForm1::~TForm1() = default;

void TForm1::ButtonAboutClick() {
  // about_form_ is the window shown, own_about_form_ only keeps one built here alive. A form given
  // through SetAboutForm is not owned and must outlive its use here.
  if (!about_form_) {
    own_about_form_ = std::make_unique<TForm2>();
    about_form_ = own_about_form_.get();
  }
  about_form_->ShowAbout();
}

void TForm1::SetWebServerRoot(const std::string& path) { EditWebserverRoot.SetText(path); }

void TForm1::SetSiteRoot(const std::string& path) { EditWebsiteRoot.SetText(path); }

void TForm1::SetOutputDirCaption(const std::string& text) { LabelOutputDir.SetCaption(text); }

void TForm1::ShowMessage(const std::string& text) { widgets::ShowMessageBox(Handle(), text); }

bool TForm1::ChooseFolder(const ChooserStart& start, std::string* folder) {
  // With inside set, the dialog starts in the folder with no name filled in; otherwise the folder
  // itself becomes the chosen name. If inside is false and the folder is empty, neither is set and
  // the dialog keeps its earlier state.
  if (start.inside) {
    SelectDirectoryDialog1.SetFileName(std::string());
    SelectDirectoryDialog1.SetInitialDir(start.folder);
  } else if (!start.folder.empty()) {
    SelectDirectoryDialog1.SetFileName(start.folder);
  }
  // On cancel the caller's string is left untouched.
  if (!SelectDirectoryDialog1.Execute(Handle())) return false;
  *folder = SelectDirectoryDialog1.FileName();
  return true;
}

// False means the program is ending, so a long command should stop. One call runs at most one
// main-loop iteration, and within 5 ms of finding nothing waiting it returns true without looking.
bool TForm1::PumpEvents() { return widgets::TApplication::ProcessMessages(); }

}  // namespace quillmark
