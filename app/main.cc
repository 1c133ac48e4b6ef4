// Quillmark start-up: register the window layouts, start the toolkit, create
// the main window and run until it is closed.
#include <cstdio>
#include <exception>
#include <memory>

#include "ui/unit1.h"
#include "ui/unit2.h"
#include "widgets/application.h"

int main(int argc, char** argv) {
  quillmark::Unit1Initialization();
  quillmark::Unit2Initialization();
  if (!widgets::TApplication::Initialize(
          &argc, &argv, "Quillmark", QUILLMARK_VERSION,
          "Prepares a PHP web site for compilation with bcompiler: copies the site\n"
          "into a sibling folder, removes the PHP files chosen for compilation from\n"
          "the copy and opens a driver script for them in Firefox through the local\n"
          "web server.")) {
    return 1;
  }
  try {
    // The About window is built on the first "About".
    auto form1 = std::make_unique<quillmark::TForm1>();
    widgets::TApplication::Run(*form1);
  } catch (const std::exception& error) {
    // Only a broken build gets here: the windows could not be made.
    std::fprintf(stderr, "quillmark: %s\n", error.what());
    return 1;
  }
  return 0;
}
