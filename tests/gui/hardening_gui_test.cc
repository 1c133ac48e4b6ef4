// The real main window while "Compile" copies a big site: clicks on
// "Compile" and "Website root" that arrive during the copy, and the window
// closed before the copy ends. Nothing may crash, the second compile must be
// refused, and the output folder must hold nothing but true copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/gui/gui_test_support.h"
#include "tests/support/stand_in_firefox.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tree_state.h"
#include "ui/unit1.h"
#include "widgets/application.h"

namespace quillmark {
namespace {

using testing_support::ReadTreeState;
using testing_support::TreeState;

// Enough entries that the copy, which lets the window run between entries,
// is still under way when the clicks and the close arrive.
constexpr int kEntries = 100000;

// Files with distinct content, so that a mixed-up copy shows.
void MakeBigSite(const std::string& site) {
  testing_support::WriteFile(site + "/index.php", "<?php echo 'home';");
  testing_support::WriteFile(site + "/lib/a.php", "<?php echo 'a';");
  testing_support::MakeFolders(site + "/many");
  int folder = open((site + "/many").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = "entry" + std::to_string(i) + ".txt";
    int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, name.data(), name.size()) < 0) std::abort();
    close(fd);
  }
  close(folder);
}

// What the callbacks did and saw while the copy ran.
struct UnderLoad {
  TForm1* form = nullptr;
  std::string output;
  std::string second_site;
  int step = 0;
  std::shared_ptr<gui_test::SeenDialog> refusal;
  std::shared_ptr<gui_test::SeenDialog> chooser;
  int list_after_rechoosing = -1;
  bool output_complete_at_close = false;
};
UnderLoad* under_load = nullptr;

gboolean ClickCompile(gpointer) {
  gtk_button_clicked(GTK_BUTTON(under_load->form->ButtonCompile));
  return FALSE;
}

// One step per tick, each inside the copy's own event handling.
gboolean NextStep(gpointer) {
  UnderLoad& run = *under_load;
  switch (run.step) {
    case 0:
      if (!testing_support::IsFolder(run.output)) return TRUE;  // not started yet
      run.refusal = gui_test::AcceptNextMessage();
      gtk_button_clicked(GTK_BUTTON(run.form->ButtonCompile));
      break;
    case 1:
      run.chooser = gui_test::ChooseFolderInNextChooser(run.second_site);
      gtk_button_clicked(GTK_BUTTON(run.form->ButtonWebsiteRoot));
      run.list_after_rechoosing = run.form->CheckListBox.Count();
      break;
    default: {
      run.output_complete_at_close = testing_support::Exists(run.output + "/many/entry" +
                                                             std::to_string(kEntries - 1) + ".txt");
      GdkEvent* close = gdk_event_new(GDK_DELETE);
      close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(run.form->Handle())));
      gtk_main_do_event(close);
      gdk_event_free(close);
      return FALSE;
    }
  }
  ++run.step;
  return TRUE;
}

// Says what is wrong, for the death test's report, and gives the exit code.
int Complaint(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 3;
}

int CheckAfterClose(const UnderLoad& run, const std::string& site,
                    const testing_support::StandInFirefox& firefox) {
  if (!run.refusal || run.refusal->text != "Directory already exists. Delete it and retry.") {
    return Complaint("the second Compile was not refused with its message");
  }
  if (!run.chooser || !run.chooser->found) return Complaint("no folder chooser was answered");
  if (run.list_after_rechoosing != 1) return Complaint("the list was not rebuilt");
  if (run.output_complete_at_close) return Complaint("the copy ended before the close");
  if (!firefox.Starts().empty()) return Complaint("the browser was started");
  const TreeState copy = ReadTreeState(run.output);
  if (copy.count("CompileScript.php") != 0) return Complaint("a script was written");
  if (copy.empty()) return Complaint("nothing was copied");
  for (const auto& [path, what] : copy) {
    const std::string source = site + "/" + path;
    const bool same = what == "folder" ? testing_support::IsFolder(source)
                                       : testing_support::IsRegularFile(source) &&
                                             testing_support::ReadFile(source) ==
                                                 testing_support::ReadFile(run.output + "/" + path);
    if (!same) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), what.c_str());
      return Complaint("the output holds something that is not a true copy");
    }
  }
  return 0;
}

TEST(HardeningGuiDeathTest, ClicksAndCloseDuringTheCopyOfABigSite) {
  testing_support::StandInFirefox firefox;
  EXPECT_EXIT(
      {
        // Made here, in the process that runs the window, and only there.
        char pattern[] = "/tmp/qmload.XXXXXX";
        const std::string temp = mkdtemp(pattern);
        const std::string htdocs = temp + "/htdocs";
        const std::string site = htdocs + "/site";
        MakeBigSite(site);
        testing_support::WriteFile(htdocs + "/second/b.php", "<?php echo 'b';");

        TForm1 form;
        form.EditWebserverRoot.SetText(htdocs);
        form.EditWebsiteRoot.SetText(site);
        form.CheckListBox.Add("index.php");
        form.CheckListBox.SetAllChecked(true);
        UnderLoad run;
        run.form = &form;
        run.output = site + "Compiled";
        run.second_site = htdocs + "/second";
        under_load = &run;
        g_idle_add(ClickCompile, nullptr);
        g_timeout_add(20, NextStep, nullptr);
        widgets::TApplication::Run(form);

        const int code = CheckAfterClose(run, site, firefox);
        testing_support::RemoveTreeOfAnyDepth(temp);
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmark
