// Quillmark start-up: register the window layouts, start the toolkit, create
// the windows and run until the main window is closed.
#include <memory>

#include "ui/unit1.h"
#include "widgets/application.h"

int main(int argc, char** argv) {
  quillmark::Unit1Initialization();
  if (!widgets::TApplication::Initialize(&argc, &argv, "Quillmark")) return 1;
  auto form1 = std::make_unique<quillmark::TForm1>();
  widgets::TApplication::Run(*form1);
  return 0;
}
