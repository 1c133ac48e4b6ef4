/*
 * Tests the record that carries chosen folders and unticked files from one run to the next. The
 * reader gets damaged and odd files, the writer gets awkward names and folders it cannot use, and
 * the choosers' starting folders are worked out from a window and a record together. The last test
 * joins these: one window chooses and remembers, and a second one reads the same file. Only
 * unticked files are stored, so a file the record does not mention counts as ticked.
 */
#include "core/site_memory.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/project_selection.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/temp_folder.h"

namespace quillmark {
namespace {

using testing_support::FakeMainWindow;
using testing_support::ListTree;
using testing_support::MakeFolders;
using testing_support::ReadFile;
using testing_support::TempFolder;
using testing_support::WriteFile;

using Sites = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Turns the record into plain pairs that EXPECT_EQ can compare and print. The order is kept, so a
// comparison also checks which site comes first.
Sites SitesOf(const SiteRecord& record) {
  Sites sites;
  for (const RememberedSite& site : record.sites) sites.emplace_back(site.path, site.unticked);
  return sites;
}

// The mask drops the file type bits and keeps the permissions, so the result compares directly
// with values such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What a record file may hold, as a person, a crash or another program may
// have left it: the reader takes what makes sense and passes over the rest.
TEST(SiteMemoryTest, ReadsWhatMakesSenseOfAnyFile) {
  // Damage costs as little as it can. In "bad%G1.php" the escape is invalid, so that name goes and
  // "ok.php" stays, while a bad escape in Path, as in "/srv/b%", loses the whole site. A file that
  // does not parse as a key file gives nothing, even if its first lines were good. Of two sections
  // with one path the first wins, and a site without unticked files is left out.
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string web_server_root, site_root;
    Sites sites;
  } cases[] = {
      {"missing", nullptr, "", "", {}},
      {"empty", "", "", "", {}},
      {"not a key file",
       "\x7f"
       "ELF\x02\x01\x01\0\0\0garbage\n",
       "",
       "",
       {}},
      {"text but not a key file", "sites: [/srv/www/a]\n", "", "", {}},
      {"cut off in the middle of a group name",
       "[Folders]\nWebServerRoot=/srv\n[Site 1",
       "",
       "",
       {}},
      {"names that are not UTF-8, escaped",
       "[Folders]\nWebServerRoot=/srv/www\nWebsiteRoot=/srv/www/caf%E9\n"
       "[Site 1]\nPath=/srv/www/caf%E9\nUnticked=conf%25ig.php;caf%E9.php;a\\;b.php;\n",
       "/srv/www",
       "/srv/www/caf\xe9",
       {{"/srv/www/caf\xe9", {"conf%ig.php", "caf\xe9.php", "a;b.php"}}}},
      {"a name that is not UTF-8 written raw, by hand",
       "[Folders]\nWebServerRoot=/srv/caf\xe9\n"
       "[Site 1]\nPath=/srv/caf\xe9\nUnticked=a.php;\n"
       "[Site 2]\nPath=/srv/b\nUnticked=b.php;\n",
       "",
       "",
       {{"/srv/b", {"b.php"}}}},
      {"a badly escaped name",
       "[Site 1]\nPath=/srv/a\nUnticked=ok.php;bad%G1.php;cut%4;\n"
       "[Site 2]\nPath=/srv/b%\nUnticked=b.php;\n",
       "",
       "",
       {{"/srv/a", {"ok.php"}}}},
      {"a site that is gone, and one twice",
       "[Site 1]\nPath=/nowhere/gone\nUnticked=a.php;\n"
       "[Site 2]\nPath=/srv/b\nUnticked=b.php;\n"
       "[Site 3]\nPath=/nowhere/gone\nUnticked=old.php;\n",
       "",
       "",
       {{"/nowhere/gone", {"a.php"}}, {"/srv/b", {"b.php"}}}},
      {"folders that are not absolute paths, a site without marks",
       "[Folders]\nWebServerRoot=srv\nWebsiteRoot=\n[Site 1]\nPath=/srv/a\n",
       "",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that "missing" finds no file written by an earlier case.
    TempFolder temp;
    const std::string file = temp / "quillmark/sites.ini";
    // Null leaves the file out altogether, while an empty string still makes an empty file. The
    // two must read alike.
    if (c.content) WriteFile(file, std::string(c.content, strlen(c.content)));
    const SiteRecord record = ReadSiteRecord(file);
    EXPECT_EQ(record.web_server_root, c.web_server_root);
    EXPECT_EQ(record.site_root, c.site_root);
    EXPECT_EQ(SitesOf(record), c.sites);
  }
  // A folder in the record's place reads as no record; so does a FIFO, at
  // once (opening it to read would wait for a writer), and a file far larger
  // than any record grows, which is not read at all.
  TempFolder temp;
  MakeFolders(temp / "sites.ini");
  EXPECT_TRUE(ReadSiteRecord(temp / "sites.ini").sites.empty());
  // Nothing ever opens the other end, so a reader that blocked on opening would hang the test
  // here.
  ASSERT_EQ(mkfifo((temp / "fifo.ini").c_str(), 0600), 0);
  EXPECT_TRUE(ReadSiteRecord(temp / "fifo.ini").sites.empty());
  const std::string huge = temp / "huge.ini";
  // The file opens with a complete, valid site, so an empty result can only come from refusing the
  // size, 17 MiB, and not from a parse that found nothing.
  WriteFile(huge, "[Site 1]\nPath=/srv/a\nUnticked=a.php;\n#" + std::string(17 << 20, 'x') + "\n");
  EXPECT_TRUE(ReadSiteRecord(huge).sites.empty());
}

TEST(SiteMemoryTest, WritesEveryNameBackExactlyPrivatelyAndWhole) {
  TempFolder temp;
  // Neither folder exists yet. The writer has to make both before it can place the file.
  const std::string folder = temp / "config/quillmark";
  const std::string file = folder + "/sites.ini";
  SiteRecord record;
  record.web_server_root = "/srv/www";
  record.site_root = "/srv/www/caf\xe9 \xff";
  // Each name would come back changed if one step of the escaping were left out. "%E9.php" is
  // literal text and must not turn into the single byte E9, "a;b.php" holds the list separator,
  // the outer spaces could be trimmed, and a newline would end the entry. "\xc3.php" begins a
  // UTF-8 sequence that it does not finish.
  const std::vector<std::string> awkward = {
      "100%.php",  "a;b.php",     "back\\slash.php", " lead.php",   "trail.php ", "new\nline.php",
      "tab\t.php", "#x=y[z].php", "caf\xc3\xa9.php", "caf\xe9.php", "\xc3.php",   "%E9.php"};
  record.sites.push_back({"/srv/www/caf\xe9 \xff", awkward});
  record.sites.push_back({"/srv/www/plain", {"config.php"}});
  ASSERT_TRUE(WriteSiteRecord(file, record));

  const SiteRecord read = ReadSiteRecord(file);
  EXPECT_EQ(read.web_server_root, record.web_server_root);
  EXPECT_EQ(read.site_root, record.site_root);
  EXPECT_EQ(SitesOf(read), SitesOf(record));

  // Readable text for a person, for the user alone; nothing left beside it.
  const std::string text = ReadFile(file);
  // The record holds names that are not UTF-8, yet the file must be valid UTF-8 throughout, so
  // those bytes have to be written as escapes.
  EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << text;
  EXPECT_NE(text.find("Delete this file"), std::string::npos) << text;
  EXPECT_NE(text.find("Path=/srv/www/plain\nUnticked=config.php;\n"), std::string::npos) << text;
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  // A leftover temporary file would appear in this list.
  EXPECT_EQ(ListTree(folder), std::vector<std::string>{"sites.ini"});

  // Only the most recent sites are kept.
  for (int i = 0; i < 60; ++i) record.sites.push_back({"/srv/www/s" + std::to_string(i), {"a"}});
  ASSERT_TRUE(WriteSiteRecord(file, record));
  const SiteRecord limited = ReadSiteRecord(file);
  // Stops the test on a wrong size, since front() and back() below need a list that is not empty.
  ASSERT_EQ(limited.sites.size(), kRememberedSitesLimit);
  // The front of the list counts as the most recent, so the cut falls on the tail. Callers must
  // put a newly used site first or it may be dropped.
  EXPECT_EQ(limited.sites.front().path, record.sites.front().path);
  EXPECT_EQ(limited.sites.back().path, record.sites[kRememberedSitesLimit - 1].path);
}

TEST(SiteMemoryTest, AFailedWriteLeavesTheOldRecordAlone) {
  TempFolder temp;
  SiteRecord record;
  record.site_root = "/srv/www/a";
  // No folder can be made where a file is.
  WriteFile(temp / "config", "");
  // The failure is reported through the return value, and it already happens while the folders are
  // being made.
  EXPECT_FALSE(WriteSiteRecord(temp / "config/quillmark/sites.ini", record));

  const std::string file = temp / "quillmark/sites.ini";
  ASSERT_TRUE(WriteSiteRecord(file, record));
  const std::string before = ReadFile(file);
  if (geteuid() == 0) {
    GTEST_SKIP() << "root writes into a read-only folder; the rest needs an ordinary user";
  }
  // Without write permission on the folder no new entry can be made in it, though the existing
  // file could still be opened for writing. The write must fail here and not fall back to changing
  // that file in place.
  chmod((temp / "quillmark").c_str(), 0500);
  record.site_root = "/srv/www/b";
  EXPECT_FALSE(WriteSiteRecord(file, record));
  // Permission is given back before the checks, so the temporary folder can be removed whatever
  // their result.
  chmod((temp / "quillmark").c_str(), 0700);
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(ListTree(temp / "quillmark"), std::vector<std::string>{"sites.ini"});
}

// The chooser opens at the folder of the window itself where there is one,
// at the one remembered where there is not, and never at a folder that is
// gone or, for the site, outside the web server root.
TEST(SiteMemoryTest, ChoosersStartAtTheWindowsFolderOrTheRememberedOne) {
  TempFolder temp;
  const std::string htdocs = temp / "htdocs";
  const std::string other_root = temp / "other";
  MakeFolders(htdocs + "/a");
  MakeFolders(htdocs + "/b");
  MakeFolders(other_root + "/c");
  // Only a name: this folder is never made, which is what the "gone" cases rely on.
  const std::string gone = htdocs + "/gone";
  struct Case {
    const char* name;
    std::string window_root, window_site, remembered_root, remembered_site;
    // The site start depends on the window's root and not on the remembered one, so "remembered
    // only" gives a root start but an empty site start. Below a chosen root, the window's site is
    // tried first, then the remembered one, each only if it exists under that root. If neither
    // fits, the start is the root itself with inside set to true. When a site folder is found,
    // inside is false.
    ChooserStart root_start, site_start;
  } cases[] = {
      {"nothing anywhere", "", "", "", "", {}, {}},
      {"remembered only", "", "", htdocs, htdocs + "/b", {htdocs, false}, {}},
      {"root chosen, site remembered",
       htdocs,
       "",
       other_root,
       htdocs + "/b",
       {htdocs, false},
       {htdocs + "/b", false}},
      {"the window's own come first",
       htdocs,
       htdocs + "/a",
       other_root,
       htdocs + "/b",
       {htdocs, false},
       {htdocs + "/a", false}},
      {"remembered site below another root",
       htdocs,
       "",
       "",
       other_root + "/c",
       {htdocs, false},
       {htdocs, true}},
      {"window's site below the old root",
       htdocs,
       other_root + "/c",
       "",
       htdocs + "/a",
       {htdocs, false},
       {htdocs + "/a", false}},
      {"remembered folders gone", "", "", temp / "gone root", gone, {}, {}},
      {"site gone, root there", htdocs, gone, "", gone, {htdocs, false}, {htdocs, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMainWindow window;
    window.web_server_root = c.window_root;
    window.site_root = c.window_site;
    SiteRecord record;
    record.web_server_root = c.remembered_root;
    record.site_root = c.remembered_site;
    // Both starts come from the same window and record, so each row also shows how a root choice
    // affects the site chooser.
    const ChooserStart root_start = WebServerRootChooserStart(window, record);
    EXPECT_EQ(root_start.folder, c.root_start.folder);
    EXPECT_EQ(root_start.inside, c.root_start.inside);
    const ChooserStart site_start = SiteChooserStart(window, record);
    EXPECT_EQ(site_start.folder, c.site_start.folder);
    EXPECT_EQ(site_start.inside, c.site_start.inside);
  }
}

// Two windows in turn on one record, as two runs of the program are: the
// second opens its choosers where the first left them and gets back the
// marks the first compiled with.
TEST(SiteMemoryTest, ASecondWindowGetsTheFirstOnesFoldersAndMarks) {
  TempFolder temp;
  const std::string htdocs = temp / "htdocs";
  const std::string site = htdocs + "/site";
  for (const char* name : {"index.php", "config.php", "tpl/page.php", "old.php"}) {
    WriteFile(site + "/" + name, "");
  }
  // The file does not exist at first, so the first window starts without any memory.
  const std::string record = temp / "config/quillmark/sites.ini";

  FakeMainWindow first;
  first.site_record_path = record;
  first.chooser_answers = {htdocs, site};
  ChooseWebServerRoot(first);
  ChooseSiteRoot(first);
  ASSERT_EQ(first.files.Count(), 4);
  for (auto& entry : first.files.entries) {
    // Unticks config.php and tpl/page.php, one at the top and one in a subfolder, so the marks
    // must be matched by path relative to the site.
    entry.second = entry.first != "config.php" && entry.first != "tpl/page.php";
  }
  RememberUntickedFiles(first, site);

  // The site changes between the two runs. The removed file must not come back from the record,
  // and the new one must appear ticked, because the list comes from the disk and the record only
  // takes ticks away.
  unlink((site + "/old.php").c_str());
  WriteFile(site + "/new.php", "");
  FakeMainWindow second;
  second.site_record_path = record;
  second.chooser_answers = {htdocs, site};
  ChooseWebServerRoot(second);
  ChooseSiteRoot(second);
  // One start is noted for each chooser run, the root's first and the site's second. The size is
  // asserted because both are indexed below.
  ASSERT_EQ(second.chooser_starts.size(), 2u);
  EXPECT_EQ(second.chooser_starts[0].folder, htdocs);
  EXPECT_EQ(second.chooser_starts[1].folder, site);
  EXPECT_FALSE(second.chooser_starts[1].inside);
  auto entries = second.files.entries;
  // Sorting a copy keeps this check independent of the order in which the files were listed.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(
      entries,
      (std::vector<std::pair<std::string, bool>>{
          {"config.php", false}, {"index.php", true}, {"new.php", true}, {"tpl/page.php", false}}));

  // A compile with every file ticked forgets the site's marks; a window
  // that remembers nothing leaves the record alone.
  second.files.SetAllChecked(true);
  RememberUntickedFiles(second, site);
  // The site's section goes once it has no unticked file left, but the remembered folders are
  // separate from the marks and stay.
  EXPECT_TRUE(ReadSiteRecord(record).sites.empty());
  EXPECT_EQ(ReadSiteRecord(record).site_root, site);
  // This window has no record path set. If its choice were saved after all, the web server root
  // read back below would be the temporary folder and not htdocs.
  FakeMainWindow forgetful;
  forgetful.chooser_answers = {temp.path()};
  ChooseWebServerRoot(forgetful);
  EXPECT_EQ(ReadSiteRecord(record).web_server_root, htdocs);
}

}  // namespace
}  // namespace quillmark
