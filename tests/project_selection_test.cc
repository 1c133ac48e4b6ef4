/*
 * Drives the two folder choosers against a fake window whose answers are queued in advance, then
 * reads back what the window holds. Choosing a web server root stores that folder alone. Choosing
 * a site needs the root first, and on success it also fills the file list and sets the output
 * caption. A refusal or a cancel must leave the window's earlier state untouched.
 */
#include "core/project_selection.h"

#include <gtest/gtest.h>

#include "tests/support/fake_main_window.h"
#include "tests/support/temp_folder.h"

namespace quillmark {
namespace {

using testing_support::FakeMainWindow;
using testing_support::TempFolder;
using testing_support::WriteFile;

// Each test gets its own folder tree and window. The other/x.php file lies outside mysite, so it
// would show up in the list if the search left the chosen site.
class ProjectSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(temp / "htdocs/mysite/index.php", "");
    WriteFile(temp / "htdocs/mysite/lib/db.php", "");
    WriteFile(temp / "htdocs/other/x.php", "");
    htdocs = temp / "htdocs";
    site = temp / "htdocs/mysite";
  }
  TempFolder temp;
  std::string htdocs, site;
  FakeMainWindow window;
};

TEST_F(ProjectSelectionTest, WebServerRootIsSetOnConfirmAndKeptOnCancel) {
  // Answers are used in order, one for each chooser run, and nullopt stands for a cancel.
  window.chooser_answers = {htdocs, std::nullopt};
  ChooseWebServerRoot(window);
  EXPECT_EQ(window.web_server_root, htdocs);
  ChooseWebServerRoot(window);
  EXPECT_EQ(window.web_server_root, htdocs);
  EXPECT_TRUE(window.messages.empty());
}

TEST_F(ProjectSelectionTest, SiteRootFillsTheListAllChecked) {
  window.web_server_root = htdocs;
  window.chooser_answers = {site};
  ChooseSiteRoot(window);
  EXPECT_EQ(window.site_root, site);
  EXPECT_EQ(window.files.entries,
            (std::vector<std::pair<std::string, bool>>{{"index.php", true}, {"lib/db.php", true}}));
  EXPECT_EQ(window.output_dir_caption, site + "Compiled");
  EXPECT_TRUE(window.messages.empty());
  // Back at zero, so every busy state begun during the listing has also been ended.
  EXPECT_EQ(window.busy_depth, 0);
}

TEST_F(ProjectSelectionTest, ChoosingTheSameSiteAgainRebuildsAndRechecks) {
  window.web_server_root = htdocs;
  window.chooser_answers = {site, site};
  ChooseSiteRoot(window);
  // One tick is removed and one entry without a file on disk is added. Both must be gone
  // afterwards, which shows that the list is built anew and not merged with the old one.
  window.files.SetChecked(0, false);
  window.files.Add("stale.php");
  ChooseSiteRoot(window);
  EXPECT_EQ(window.files.entries,
            (std::vector<std::pair<std::string, bool>>{{"index.php", true}, {"lib/db.php", true}}));
}

TEST_F(ProjectSelectionTest, RefusalsChangeNothing) {
  struct Case {
    std::string web_server_root;
    std::optional<std::string> chosen;
    std::string message;  // empty: no message (a cancel)
    // Zero where the refusal comes before the chooser opens: without a web server root the queued
    // answer is not even asked for. The other refusals can only be judged after the choice, so
    // they count one run.
    int chooser_runs;
  } cases[] = {
      {"", site, "Please select a webserver root first.", 0},
      {htdocs, htdocs, "The website root must be a subfolder of the webserver root path.", 1},
      {htdocs, htdocs + "2", "The website root must be a subfolder of the webserver root path.", 1},
      {htdocs, temp.path(), "The website root must be a subfolder of the webserver root path.", 1},
      {htdocs, std::nullopt, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeMainWindow w;
    w.web_server_root = c.web_server_root;
    // Values no case could produce by itself, so a partial update before the refusal would show.
    w.site_root = "/previous";
    w.output_dir_caption = "/previousCompiled";
    w.files.Add("kept.php");
    w.chooser_answers = {c.chosen};
    ChooseSiteRoot(w);
    EXPECT_EQ(w.chooser_runs, c.chooser_runs);
    if (c.message.empty()) {
      EXPECT_TRUE(w.messages.empty());
    } else {
      EXPECT_EQ(w.messages, std::vector<std::string>{c.message});
    }
    EXPECT_EQ(w.site_root, "/previous");
    EXPECT_EQ(w.output_dir_caption, "/previousCompiled");
    EXPECT_EQ(w.files.Texts(), std::vector<std::string>{"kept.php"});
  }
}

TEST_F(ProjectSelectionTest, NewWebServerRootLeavesSiteListAndLabel) {
  // The first answer goes to the site chooser and the second to the root chooser. Afterwards the
  // site is no longer below the root, and the window keeps that combination as it is.
  window.web_server_root = htdocs;
  window.chooser_answers = {site, temp / "htdocs/other"};
  ChooseSiteRoot(window);
  ChooseWebServerRoot(window);
  EXPECT_EQ(window.web_server_root, temp / "htdocs/other");
  EXPECT_EQ(window.site_root, site);
  EXPECT_EQ(window.files.Count(), 2);
  EXPECT_EQ(window.output_dir_caption, site + "Compiled");
}

TEST_F(ProjectSelectionTest, EmptySiteStillSetsTheLabel) {
  // A folder without PHP files is still a valid site: the list is empty, no refusal follows, and
  // the caption is set all the same.
  testing_support::MakeFolders(htdocs + "/empty");
  window.web_server_root = htdocs;
  window.chooser_answers = {htdocs + "/empty"};
  ChooseSiteRoot(window);
  EXPECT_EQ(window.files.Count(), 0);
  EXPECT_EQ(window.output_dir_caption, htdocs + "/emptyCompiled");
}

}  // namespace
}  // namespace quillmark
