// The error report that shows errors escaping a command.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <new>
#include <stdexcept>
#include <string>

#include "tests/gui/gui_test_support.h"
#include "widgets/application.h"

namespace widgets {
namespace {

TEST(ErrorReportTest, TextEndsInAFullStopThenTheAdvice) {
  EXPECT_EQ(ErrorReportText("Disk full"),
            "Disk full.\n\nPress Ok to ignore and risk data corruption.\n"
            "Press Cancel to kill the program.");
  EXPECT_EQ(ErrorReportText("Done."),
            "Done.\n\nPress Ok to ignore and risk data corruption.\n"
            "Press Cancel to kill the program.");
}

TEST(ErrorReportTest, OkReturnsToTheProgram) {
  auto seen = gui_test::AnswerNextDialog(
      [](GtkDialog* dialog) { gtk_dialog_response(dialog, GTK_RESPONSE_OK); });
  TApplication::RunGuarded([] { throw std::runtime_error("Cannot create file \"x\""); });
  // Back here: OK returned to the program.
  EXPECT_TRUE(seen->found);
  EXPECT_EQ(seen->title, "Quillmark");
  EXPECT_EQ(seen->text, ErrorReportText("Cannot create file \"x\""));
}

// Out of memory while the report is being made: the message still reaches
// stderr, read from where it outlives the exception it came from.
TEST(ErrorReportTest, AReportThatFailsLeavesTheMessageOnStderr) {
  const std::string message = "Cannot write file \"/srv/www/siteCompiled/a.php\": Disk full";
  testing::internal::CaptureStderr();
  TApplication::RunGuarded([&message] { throw std::runtime_error(message); },
                           [](const std::string&) { throw std::bad_alloc(); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message + "\n");
}

// The keys a person presses to get a box out of the way go on with the
// program; only a chosen Cancel ends it. A key that ended the program would
// end it with status 0 as Cancel does, so the program's own exit status
// after the report tells the two apart.
TEST(ErrorReportDeathTest, KeysThatDismissTheReportGoOn) {
  for (guint key : {GDK_KEY_Return, GDK_KEY_space, GDK_KEY_Escape}) {
    SCOPED_TRACE(gdk_keyval_name(key));
    EXPECT_EXIT(
        {
          gui_test::AnswerNextDialog([key](GtkDialog* dialog) {
            bool answered = false;
            const gulong handler = g_signal_connect_swapped(
                dialog, "response", G_CALLBACK(+[](bool* answered) { *answered = true; }),
                &answered);
            gui_test::PressKey(GTK_WIDGET(dialog), key);
            // A button shows itself pressed for a moment before it answers.
            for (int i = 0; i < 200 && !answered; ++i) gui_test::Settle(5);
            g_signal_handler_disconnect(dialog, handler);
            if (!answered) gtk_dialog_response(dialog, GTK_RESPONSE_NONE);
          });
          TApplication::RunGuarded([] { throw std::runtime_error("1 entry was not copied"); });
          std::exit(7);  // still running after the report
        },
        ::testing::ExitedWithCode(7), "");
  }
}

TEST(ErrorReportDeathTest, CancelEndsTheProgramWithStatusZero) {
  EXPECT_EXIT(
      {
        gui_test::AnswerNextDialog(
            [](GtkDialog* dialog) { gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL); });
        TApplication::RunGuarded([] { throw std::runtime_error("boom"); });
        std::exit(7);  // not reached when Cancel ends the program
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace widgets
