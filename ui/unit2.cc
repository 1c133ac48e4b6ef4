/*
 * Fills the About window with its help text and opens the maker's page when the button is clicked.
 * The constructor does all the setup once: it finds the controls, takes the text from
 * AboutHelpLines and connects the click. ShowAbout then only shows the finished window, so one
 * form serves repeated openings. The layout must be registered under the same name the constructor
 * passes to TForm.
 */
#include "ui/unit2.h"

#include <gtk/gtk.h>

#include "core/built_in_values.h"
#include "launch/browser_launcher.h"
#include "ui/unit2_layout.h"
#include "widgets/form_resources.h"
#include "widgets/signals.h"

namespace quillmark {

void Unit2Initialization() { widgets::RegisterFormResource("TForm2", kUnit2Layout); }

std::vector<std::string> AboutHelpLines() {
  // Shared by the two addresses in the text, so both follow kLocalWebHost. The path after the host
  // is the output folder without the webserver root: /opt/lampp/htdocs/mysiteCompiled under
  // /opt/lampp/htdocs gives /mysiteCompiled.
  const std::string local = std::string("http://") + kLocalWebHost;
  // Lines are broken by hand, one entry each, and an empty entry makes a blank line. The sample
  // folders depend on each other: mysite in step 3 becomes mysiteCompiled in steps 4, 6 and 7, so
  // change them together.
  return {
      "Quillmark is an application that helps you compiling ",
      "your PHP scripts. ",
      "",
      "",
      "Requirements :",
      "1) A webserver. An easy solution is to use xampp or lampp.",
      "2) You have to enable bcompiler on your webserver. ",
      "You can find out if you have it by writing a script like this :",
      "<? php phpinfo(); ?>",
      std::string("If you do not have bcompiler then visit ") + kMakerHost,
      "(the General tools section) and find out how to install it ",
      "on Windows and Linux.",
      "You might also need to disable the Zend optimizer,",
      "and use Xdebug instead, again look at the site for more info.",
      "3) Firefox 3. (Is needed for launching the script CompileScript.php)",
      "",
      "How to use : ",
      "1) Run apache and MySQL",
      "2) Select your webserver root . Must be something like ",
      "/opt/lampp/htdocs/    (under linux)",
      "c:\\xampp\\htdocs\\      (under windows)",
      "3) Select your PHP project to compile (website root). ",
      "This must be under the webserver root for example : ",
      "/opt/lampp/htdocs/mysite    (under linux)",
      "c:\\xampp\\htdocs\\mysite      (under windows)",
      "4) Select your PHP files that you want to compile.",
      "By default they are all selected",
      "Note that the Compiled project will be generated at :",
      "/opt/lampp/htdocs/mysiteCompiled    (under linux)",
      "c:\\xampp\\htdocs\\mysiteCompiled      (under windows)",
      "Notice that under linux you have to CHMOD 777 the",
      "/opt/lampp/htdocs/mysiteCompiled  directory and all",
      "the subirectories too.",
      "5) Press the Compile button.",
      "6) You are done. If you get a series of warnings like : ",
      "Warning: fopen(index.php).",
      "Just make sure that /opt/lampp/htdocs/mysiteCompiled ",
      "is CHMOD 777 and then just reload the webpage with",
      "firefox. The url should be",
      local + "/mysiteCompiled/CompileScript.php",
      "7) If you got an successfull compilation it is time to test",
      "your compiled site by going : ",
      local + "/mysiteCompiled/",
      "8) If it everythin allright then you must delete the ",
      "CompileScript.php script.",
      "",
      "For any problems with the software please use the ",
      "Orvelle Forum",
  };
}

TForm2::TForm2()
    : TForm("TForm2"),
      LabelInfo(Control("LabelInfo")),
      LabelMadeBy(Control("LabelMadeBy")),
      Memo1(Control("Memo1Text")),
      ButtonVisit(Control("ButtonVisit")) {
  // The label is joined from a constant at run time. GTK copies the text, so the temporary string
  // may go once the call returns.
  gtk_button_set_label(GTK_BUTTON(ButtonVisit), (std::string("Visit ") + kMakerSiteName).c_str());
  Memo1.SetLines(AboutHelpLines());
  SetTabOrder({"Memo1", "ButtonVisit"});
  // Focus starts in the text, not on the button, so a Space pressed right after opening does not
  // launch the browser.
  SetInitialFocus("Memo1Text");
  widgets::ConnectClick<TForm2, &TForm2::ButtonVisitClick>(ButtonVisit, this);
}

void TForm2::ShowAbout() {
  // Also when it already shows: it may be covered by the main window. The
  // window is the same one, so its scroll position and focus stay.
  Show();
}

// WaitUntil is handed over, not called here. While the launcher waits through it, the main loop
// keeps running, so the windows can still redraw, and the end condition is checked again about
// every 100 ms even when no event arrives.
void TForm2::ButtonVisitClick() { OpenInBrowser(kMakerHomePage, widgets::TApplication::WaitUntil); }

}  // namespace quillmark
