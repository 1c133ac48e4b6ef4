#include "widgets/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/file_error.h"
#include "widgets/dialogs.h"
#include "widgets/form.h"
#include "widgets/held_input.h"
#include "widgets/readable_text.h"
#include "widgets/toolkit_compat.h"

namespace widgets {

namespace {

std::string& TitleStorage() {
  static std::string title;
  return title;
}

bool terminated = false;
GtkWidget* main_window = nullptr;  // the error report's parent

// Asking the toolkit whether events wait costs a main-loop poll and two reads
// of the X connection (about 5 us); a copy asks once per entry. Once nothing
// was waiting, the next few milliseconds of calls skip the question: far
// below what a person notices, and a tenth of a typical copy's time saved.
constexpr gint64 kQuietCheckIntervalUs = 5000;
gint64 next_event_check_us = 0;

// While a wait lasts, how often the end is asked for when nothing wakes us.
constexpr guint kEndCheckIntervalMs = 100;

// A main-loop source for the time of a wait.
class WaitSource {
 public:
  explicit WaitSource(guint id) : id_(id) {}
  ~WaitSource() {
    if (id_) g_source_remove(id_);
  }
  WaitSource(const WaitSource&) = delete;
  WaitSource& operator=(const WaitSource&) = delete;

 private:
  guint id_;
};

gboolean KeepWatching(gpointer) noexcept { return TRUE; }
gboolean KeepWatchingFd(gint, GIOCondition, gpointer) noexcept { return TRUE; }

// Answers --help, --help-gtk and --version before a display is opened, as
// desktop programs do. The toolkit's options are taken here as gtk_init_check
// would take them; unknown ones stay where they are, as there.
void AnswerHelpAndVersion(int* argc, char*** argv, const std::string& title,
                          const std::string& version, const std::string& summary) {
  gboolean show_version = FALSE;
  const GOptionEntry entries[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &show_version, "Show the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext* context = g_option_context_new(nullptr);
  if (!summary.empty()) g_option_context_set_summary(context, summary.c_str());
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_group(context, toolkit::OptionGroup());
  g_option_context_set_ignore_unknown_options(context, TRUE);
  GError* error = nullptr;
  if (!g_option_context_parse(context, argc, argv, &error)) {
    // A toolkit option without its value: said, and the start goes on, as
    // the toolkit's own parse does it.
    std::fprintf(stderr, "%s: %s\n", g_get_prgname(), error->message);
    g_error_free(error);
  }
  g_option_context_free(context);
  if (show_version) {
    std::printf("%s %s\n", title.c_str(), version.c_str());
    std::fflush(stdout);
    std::exit(0);
  }
}

}  // namespace

std::string ErrorReportText(const std::string& message) {
  std::string text = message;
  if (text.empty() || text.back() != '.') text += '.';
  return text + "\n\n" + kErrorReportAdvice;
}

bool TApplication::Initialize(int* argc, char*** argv, const std::string& title,
                              const std::string& version, const std::string& summary) {
  TitleStorage() = title;
  g_set_application_name(title.c_str());
  if (!version.empty()) AnswerHelpAndVersion(argc, argv, title, version, summary);
  // The font map starts reading the font configuration on a thread of its
  // own, the longest step of start-up; asked for now, that runs beside the
  // connection to the display and the building of the windows instead of
  // after them, when the first label is measured.
  pango_cairo_font_map_get_default();
  if (!gtk_init_check(argc, argv)) {
    const char* display = g_getenv("DISPLAY");
    std::fprintf(stderr, "%s: cannot open the X display%s%s%s\n",
                 g_get_prgname() ? g_get_prgname() : "quillmark",
                 display ? " \"" : " (DISPLAY is not set)", display ? display : "",
                 display ? "\"" : "");
    return false;
  }
  return true;
}

const std::string& TApplication::Title() { return TitleStorage(); }

void TApplication::Run(TForm& main_form) {
  main_form.MakeMainForm();
  main_window = main_form.Handle();
  main_form.Show();
  if (!terminated) gtk_main();
}

void TApplication::Terminate() {
  if (terminated) return;
  terminated = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool TApplication::ProcessMessages() {
  if (terminated) return false;
  gint64 now = g_get_monotonic_time();
  if (now < next_event_check_us) return true;
  if (gtk_events_pending()) {
    gtk_main_iteration_do(FALSE);  // more may wait: the next call asks again
  } else {
    next_event_check_us = now + kQuietCheckIntervalUs;
  }
  return !terminated;
}

void TApplication::WaitUntil(const std::function<bool()>& ended, int wake_fd) {
  InputHold hold;
  // Either wakes the loop below; their callbacks have nothing to do.
  WaitSource fd_watch(wake_fd >= 0 ? g_unix_fd_add(wake_fd, G_IO_IN, KeepWatchingFd, nullptr) : 0);
  WaitSource tick(g_timeout_add(kEndCheckIntervalMs, KeepWatching, nullptr));
  // GDK answers the window manager's ping while it reads the X events here.
  while (!ended()) g_main_context_iteration(nullptr, TRUE);
}

void TApplication::ShowException(const std::string& message) {
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK_CANCEL,
                             "%s", ReadableText(ErrorReportText(message)).c_str());
  gtk_window_set_title(GTK_WINDOW(box), Title().c_str());
  if (main_window) gtk_window_set_transient_for(GTK_WINDOW(box), GTK_WINDOW(main_window));
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
  FitMessageBoxToScreen(box);
  // Return or Space, pressed to get the box out of the way, must not end the
  // program: OK is the default and holds the focus, Cancel has to be chosen.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK));
  gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (response == GTK_RESPONSE_CANCEL) {
    std::fflush(nullptr);
    _exit(0);
  }
}

void TApplication::RunCommand(const std::function<void()>& command, ErrorReport report) noexcept {
  InputHold::RunOrKeep(command, report);
}

void TApplication::RunGuarded(const std::function<void()>& command, ErrorReport report) noexcept {
  // The message is copied out of the exception before anything else can
  // throw: once the report fails, the exception it came from is gone. A
  // fixed buffer, since memory may be what ran out.
  char fallback[1024] = "Unknown error";
  try {
    try {
      command();
      return;
    } catch (const quillmark::FileError& error) {
      std::snprintf(fallback, sizeof fallback, "%s", error.what());
      // The path as the file list shows it, the reason in the window's
      // encoding; the bytes stay as they were in the error itself.
      report(error.MessageWith(ReadableText, ReadableSystemText));
    } catch (const std::exception& error) {
      std::snprintf(fallback, sizeof fallback, "%s", error.what());
      report(error.what());
    } catch (...) {
      report(fallback);
    }
  } catch (...) {
    // Not even the report could be shown (out of memory): say it where we
    // still can, and go on rather than let an exception into GTK's frames.
    std::fprintf(stderr, "%s\n", fallback);
  }
}

}  // namespace widgets
