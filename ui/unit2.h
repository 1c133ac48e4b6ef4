// The About window: version, requirements and the workflow in a read-only
// help text, and a button to the maker's page.
#ifndef QUILLMARK_UI_UNIT2_H_
#define QUILLMARK_UI_UNIT2_H_

#include <string>
#include <vector>

#include "widgets/controls.h"
#include "widgets/form.h"

namespace quillmark {

/// Registers the About window's layout. Runs before the toolkit starts.
void Unit2Initialization();

/// The help text, one entry per line.
std::vector<std::string> AboutHelpLines();

class TForm2 : public widgets::TForm {
 public:
  TForm2();

  /// Shows the window, not modal, and brings it to the front, also when it
  /// already shows; its scroll position and focus stay as the user left
  /// them.
  void ShowAbout();

  void ButtonVisitClick();

  widgets::TLabel LabelInfo;
  widgets::TLabel LabelMadeBy;
  widgets::TMemo Memo1;
  GtkWidget* const ButtonVisit;
};

}  // namespace quillmark

#endif  // QUILLMARK_UI_UNIT2_H_
