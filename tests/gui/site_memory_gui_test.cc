// A second compile of the same site, in a window started afresh: the
// choosers open at the folders chosen before, and the files left unticked
// then come back unticked.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/site_memory.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/stand_in_firefox.h"
#include "tests/support/temp_folder.h"
#include "ui/unit1.h"

namespace quillmark {
namespace {

using gui_test::Settle;
using testing_support::TempFolder;
using testing_support::WriteFile;
using Entries = std::vector<std::pair<std::string, bool>>;

Entries SortedEntries(const TForm1& form) {
  Entries entries;
  for (int i = 0; i < form.CheckListBox.Count(); ++i) {
    entries.emplace_back(form.CheckListBox.EntryText(i), form.CheckListBox.Checked(i));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

void Click(GtkWidget* button) {
  gtk_button_clicked(GTK_BUTTON(button));
  Settle();
}

TEST(SiteMemoryGuiTest, ASecondRunOpensWhereTheFirstLeftOffWithItsMarks) {
  // Every window test runs with a private configuration folder; this one
  // starts with nothing remembered, whatever ran before it.
  const std::string record = DefaultSiteRecordPath();
  unlink(record.c_str());
  TempFolder temp;
  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/caf\xe9 site";  // a name that is not UTF-8
  for (const char* name : {"index.php", "config.php", "tpl/page.php", "old.php"}) {
    WriteFile(site + "/" + name, "<?php\n");
  }
  WriteFile(htdocs + "/another/x.php", "<?php\n");
  testing_support::StandInFirefox firefox;

  {
    TForm1 first;
    first.Show();
    Settle(30);
    gui_test::ChooseFolderInNextChooser(htdocs);
    Click(first.ButtonWebserverRoot);
    gui_test::ChooseFolderInNextChooser(site);
    Click(first.ButtonWebsiteRoot);
    ASSERT_EQ(first.CheckListBox.Count(), 4);
    for (int i = 0; i < first.CheckListBox.Count(); ++i) {
      const std::string name = first.CheckListBox.EntryText(i);
      if (name == "config.php" || name == "tpl/page.php") first.CheckListBox.SetChecked(i, false);
    }
    Click(first.ButtonCompile);
    ASSERT_EQ(firefox.Starts().size(), 1u) << "the compile did not run";
  }
  struct stat st;
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  unlink((site + "/old.php").c_str());
  WriteFile(site + "/new.php", "<?php\n");
  TForm1 second;
  second.Show();
  Settle(30);
  // It starts as always: nothing chosen, nothing listed.
  EXPECT_EQ(second.EditWebserverRoot.Text(), "");
  EXPECT_EQ(second.EditWebsiteRoot.Text(), "");
  EXPECT_EQ(second.CheckListBox.Count(), 0);

  auto root_chooser = gui_test::ConfirmNextChooserAsItOpensAt(htdocs);
  Click(second.ButtonWebserverRoot);
  ASSERT_TRUE(root_chooser->found);
  EXPECT_EQ(second.EditWebserverRoot.Text(), htdocs);
  auto site_chooser = gui_test::ConfirmNextChooserAsItOpensAt(site);
  Click(second.ButtonWebsiteRoot);
  ASSERT_TRUE(site_chooser->found);
  EXPECT_EQ(second.EditWebsiteRoot.Text(), site);
  EXPECT_EQ(
      SortedEntries(second),
      (Entries{
          {"config.php", false}, {"index.php", true}, {"new.php", true}, {"tpl/page.php", false}}));

  // Another site of the same root was never compiled: all its files ticked.
  gui_test::ChooseFolderInNextChooser(htdocs + "/another");
  Click(second.ButtonWebsiteRoot);
  EXPECT_EQ(SortedEntries(second), (Entries{{"x.php", true}}));
}

}  // namespace
}  // namespace quillmark
