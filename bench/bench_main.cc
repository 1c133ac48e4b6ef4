// Quillmark's benchmark: discovery, the site-root choice in the real main
// window, the tree copy, start-up and memory, each beside a reference tool
// measured in the same run. Run it through scripts/bench.sh.
#include <grp.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/tree_maker.h"
#include "core/built_in_values.h"
#include "core/discovery.h"
#include "core/project_selection.h"
#include "core/tree_copy.h"
#include "core/web_server_access.h"
#include "tests/support/reflink_mount.h"
#include "ui/unit1.h"
#include "ui/unit2.h"
#include "widgets/application.h"
#include "widgets/toolkit_compat.h"

namespace bench {
namespace {

// ---------------------------------------------------------------- sizes

struct Sizes {
  TreeShape typical;
  TreeShape large;
  TreeShape compile;  // the site the whole Compile command works on
  TreeShape million;  // the site of a million files, for the list (--full only)
  int media_php_files = 5;
  int media_files = 10;
  uint64_t media_size = 100ull << 20;
  uint64_t media_small_size = 10ull << 20;  // the memory comparison's smaller copy
  int runs = 5;
  int media_runs = 3;
  int million_runs = 2;  // the million-file site's Compile
  int scroll_positions = 50;
  const char* name = "full";
};

Sizes FullSizes() {
  Sizes sizes;
  sizes.typical = TreeShape{20000, 1500, 0.85, 0.03, 200, 40000};
  // About 100,000 files, nearly all PHP: the list gets about 100,000 entries.
  sizes.large = TreeShape{105000, 5000, 0.95, 0.03, 0, 0};
  // 50,000 files in 2,500 folders, about 6.6 deep, 35,000 of them PHP.
  sizes.compile = TreeShape{50000, 2500, 0.7, 0.03, 200, 8000};
  // The large tree's shape, scaled to a million files.
  sizes.million = TreeShape{1000000, 47600, 0.95, 0.03, 0, 0};
  return sizes;
}

Sizes QuickSizes() {
  Sizes sizes = FullSizes();
  sizes.media_size = 10ull << 20;
  sizes.media_small_size = 1ull << 20;
  sizes.runs = 3;
  sizes.media_runs = 2;
  sizes.name = "quick";
  return sizes;
}

Sizes SmokeSizes() {
  Sizes sizes;
  sizes.typical = TreeShape{60, 8, 0.85, 0.2, 200, 40000};
  sizes.large = TreeShape{300, 20, 0.85, 0.2, 0, 0};
  sizes.compile = TreeShape{300, 20, 0.7, 0.2, 200, 8000};
  sizes.million = TreeShape{1000, 50, 0.95, 0.2, 0, 0};
  sizes.media_php_files = 2;
  sizes.media_files = 2;
  sizes.media_size = 256 << 10;
  sizes.media_small_size = 64 << 10;
  sizes.runs = 1;
  sizes.media_runs = 1;
  sizes.scroll_positions = 5;
  sizes.name = "smoke";
  return sizes;
}

uint64_t ExpectedBytes(const TreeShape& shape) {
  if (shape.max_size == 0) return 0;
  double low = static_cast<double>(shape.min_size), high = static_cast<double>(shape.max_size);
  return static_cast<uint64_t>(shape.files * (high - low) / std::log(high / low));
}

// ---------------------------------------------------------------- the table

struct Row {
  std::string measure;
  std::string ours;
  std::string reference;
  std::string ratio;
  std::string target;
  std::string holds;  // "yes", "NO" or "-"
};

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}
std::string Ms(double ms) { return ms < 0 ? "n/a" : Format("%.1f ms", ms); }
std::string MiB(double bytes) { return bytes < 0 ? "n/a" : Format("%.1f MiB", bytes / 1048576.0); }
std::string Ratio(double ours, double reference) {
  return ours < 0 || reference <= 0 ? "n/a" : Format("%.2f", ours / reference);
}
std::string Holds(bool holds) { return holds ? "yes" : "NO"; }

// The median of the ratios of pairs measured one right after the other:
// load that changes during the run hits both sides of a pair alike.
double MedianPairRatio(const std::vector<double>& ours, const std::vector<double>& reference) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
    if (reference[i] > 0) ratios.push_back(ours[i] / reference[i]);
  }
  return Median(ratios);
}
std::string PairRatioText(const std::vector<double>& ours, const std::vector<double>& reference) {
  const double ratio = MedianPairRatio(ours, reference);
  return ratio < 0 ? "n/a" : Format("%.2f", ratio);
}

// Times `ours_once` and `reference_once` in turns, `runs` pairs after one
// pair that warms up and is left out. Which goes first alternates from pair
// to pair: the one that follows a removal of the other's output pays for it.
void TimeInTurns(int runs, const std::function<double()>& ours_once,
                 const std::function<double()>& reference_once, std::vector<double>* ours,
                 std::vector<double>* reference) {
  for (int run = 0; run <= runs; ++run) {
    double a, b;
    if (run % 2 == 0) {
      a = ours_once();
      b = reference_once();
    } else {
      b = reference_once();
      a = ours_once();
    }
    if (run > 0) {
      ours->push_back(a);
      reference->push_back(b);
    }
  }
}

// Times each of `sides` once per round, `runs` rounds after one that warms
// up and is left out. The side that goes first moves on by one each round,
// so that each follows each other's output removal alike.
std::vector<std::vector<double>> TimeRoundsInTurns(
    int runs, const std::vector<std::function<double()>>& sides) {
  std::vector<std::vector<double>> times(sides.size());
  for (int run = 0; run <= runs; ++run) {
    for (size_t turn = 0; turn < sides.size(); ++turn) {
      const size_t side = (static_cast<size_t>(run) + turn) % sides.size();
      const double ms = sides[side]();
      if (run > 0) times[side].push_back(ms);
    }
  }
  return times;
}

void PrintTable(const std::vector<Row>& rows) {
  size_t width[5] = {7, 9, 9, 5, 6};
  for (const Row& row : rows) {
    width[0] = std::max(width[0], row.measure.size());
    width[1] = std::max(width[1], row.ours.size());
    width[2] = std::max(width[2], row.reference.size());
    width[3] = std::max(width[3], row.ratio.size());
    width[4] = std::max(width[4], row.target.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d, const std::string& e, const std::string& f) {
    std::printf("| %-*s | %*s | %*s | %*s | %-*s | %-5s |\n", static_cast<int>(width[0]), a.c_str(),
                static_cast<int>(width[1]), b.c_str(), static_cast<int>(width[2]), c.c_str(),
                static_cast<int>(width[3]), d.c_str(), static_cast<int>(width[4]), e.c_str(),
                f.c_str());
  };
  line("Measure", "Quillmark", "Reference", "Ratio", "Target", "Holds");
  std::printf("|%s|%s:|%s:|%s:|%s|-------|\n", std::string(width[0] + 2, '-').c_str(),
              std::string(width[1] + 1, '-').c_str(), std::string(width[2] + 1, '-').c_str(),
              std::string(width[3] + 1, '-').c_str(), std::string(width[4] + 2, '-').c_str());
  for (const Row& row : rows) {
    line(row.measure, row.ours, row.reference, row.ratio, row.target, row.holds);
  }
}

// ---------------------------------------------------------------- helpers

void Progress(const std::string& text) { std::fprintf(stderr, "bench: %s\n", text.c_str()); }

class VectorFileList : public quillmark::FileList {
 public:
  void Clear() override { paths_.clear(); }
  void Add(const std::string& path) override { paths_.push_back(path); }
  int Count() const override { return static_cast<int>(paths_.size()); }
  std::string EntryText(int i) const override { return paths_.at(i); }
  bool Checked(int) const override { return false; }
  void SetChecked(int, bool) override {}

 private:
  std::vector<std::string> paths_;
};

// The program's own pump, as the Compile command calls it once per entry.
bool ProgramPump() { return widgets::TApplication::ProcessMessages(); }

// The real main window with the folder chooser answered by the benchmark.
class BenchForm : public quillmark::TForm1 {
 public:
  bool ChooseFolder(const quillmark::ChooserStart&, std::string* folder) override {
    *folder = answer;
    return true;
  }
  std::string answer;
};

bool view_exposed = false;
using widgets::toolkit::kPaintSignal;
using widgets::toolkit::kToolkitName;

// Called when the list paints.
gboolean NotePaint(GtkWidget*, gpointer, gpointer) {
  view_exposed = true;
  return FALSE;
}

void Drain() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Runs the loop until the list has been repainted and nothing is pending,
// then waits for the X server to have drawn it. False after five seconds
// without a repaint.
bool WaitForRepaint() {
  Clock::time_point start = Clock::now();
  for (;;) {
    Drain();
    if (view_exposed) break;
    if (MsSince(start) > 5000) return false;
    g_usleep(200);
  }
  gdk_display_sync(gdk_display_get_default());
  return true;
}

void Settle(int ms) {
  Clock::time_point start = Clock::now();
  do {
    Drain();
    g_usleep(2000);
  } while (MsSince(start) < ms);
}

std::unique_ptr<BenchForm> ShowForm(const std::string& web_root) {
  auto form = std::make_unique<BenchForm>();
  form->SetWebServerRoot(web_root);
  g_signal_connect(form->CheckListBox.Handle(), kPaintSignal, G_CALLBACK(NotePaint), nullptr);
  form->Show();
  Settle(200);
  return form;
}

struct SiteChoice {
  double total_ms = -1;    // click to the filled list on screen
  double repaint_ms = -1;  // the command's end to the list on screen
};

SiteChoice ChooseSite(BenchForm& form, const std::string& site) {
  form.answer = site;
  SiteChoice choice;
  view_exposed = false;
  Clock::time_point click = Clock::now();
  gtk_button_clicked(GTK_BUTTON(form.ButtonWebsiteRoot));
  Clock::time_point done = Clock::now();
  view_exposed = false;  // the repaint that counts comes after the command
  if (!WaitForRepaint()) return choice;
  choice.total_ms = MsSince(click);
  choice.repaint_ms = MsSince(done);
  return choice;
}

// Key=value lines from a child run of this program, so that each memory
// figure comes from a process that did nothing else.
std::map<std::string, double> RunChild(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::istringstream output(CommandOutput(argv));
  std::map<std::string, double> values;
  std::string key;
  double value;
  while (output >> key >> value) values[key] = value;
  return values;
}

// The Compile command is timed as a Debian user meets it: the web server's
// PHP runs as www-data, so the copy judges what www-data may reach and the
// command gives it access afterwards. Without that account the benchmark
// keeps the tests' stand-in, a web server running as the user.
quillmark::WebServerUsers WebServerAsWwwData() {
  quillmark::WebServerUsers users;
  users.found = true;
  const passwd* account = getpwnam("www-data");
  if (account == nullptr) {
    users.uids.push_back(geteuid());
    return users;
  }
  users.uids.push_back(account->pw_uid);
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) count = 0;
  groups.resize(static_cast<size_t>(count));
  if (groups.empty()) groups.push_back(account->pw_gid);
  users.groups.push_back(groups);
  return users;
}

bool WebServerIsWwwData() { return getpwnam("www-data") != nullptr; }

// ---------------------------------------------------------------- children

int ChildList(const std::string& site) {
  std::unique_ptr<BenchForm> form = ShowForm(site.substr(0, site.rfind('/')));
  malloc_trim(0);
  long long idle = StatusBytes("VmRSS");
  SiteChoice choice = ChooseSite(*form, site);
  Settle(100);
  long long peak = StatusBytes("VmHWM");
  malloc_trim(0);
  long long filled = StatusBytes("VmRSS");
  std::printf("entries %d\nidle_rss %lld\nfilled_rss %lld\npeak_rss %lld\nchoice_ms %f\nok %d\n",
              form->CheckListBox.Count(), idle, filled, peak, choice.total_ms,
              choice.total_ms >= 0 ? 1 : 0);
  return 0;
}

int ChildCopy(const std::string& src, const std::string& dst) {
  long long before = StatusBytes("VmHWM");
  quillmark::CopyFailures failures;
  if (mkdir(dst.c_str(), 0777) != 0) return 1;
  quillmark::CopyFolderTree(src, dst, ProgramPump, &failures);
  long long after = StatusBytes("VmHWM");
  std::printf("before %lld\nafter %lld\nfailures %d\n", before, after, failures.count);
  return 0;
}

// The Compile command once, in the real main window, with every file of
// `site` checked; its parent folder is the web server root.
int ChildCompile(const std::string& site) {
  quillmark::SetWebServerUserFinder(&WebServerAsWwwData);
  std::unique_ptr<BenchForm> form = ShowForm(site.substr(0, site.rfind('/')));
  if (ChooseSite(*form, site).total_ms < 0) return 1;
  quillmark::SetAllChecked(form->Files(), true);
  form->ButtonCompileClick();
  return 0;
}

// ---------------------------------------------------------------- sections

struct Bench {
  Sizes sizes;
  std::string work;
  MadeTree typical, large, compile, media, media_small, million;
  std::vector<Row> rows;
  bool failed = false;
  bool compile_only = false;  // only the whole Compile command, on its own tree
  bool startup_only = false;  // only start-up and its memory: no trees
  bool list_only = false;     // only discovery and the list: the large tree
  bool with_million = false;  // also the site of a million files (--full)

  void Fail(const std::string& what) {
    std::fprintf(stderr, "bench: FAILED: %s\n", what.c_str());
    failed = true;
  }

  void MakeTrees() {
    uint64_t need = 2 * ExpectedBytes(sizes.typical) + 2 * ExpectedBytes(sizes.compile) +
                    2 * sizes.media_files * (sizes.media_size + sizes.media_small_size) +
                    (256ull << 20);
    uint64_t free_bytes = FreeBytes(work);
    while (free_bytes < need && sizes.media_size > (1ull << 20)) {
      std::fprintf(stderr,
                   "bench: only %.1f GiB free in %s, %.1f GiB needed: media files shrink "
                   "to a tenth\n",
                   free_bytes / 1073741824.0, work.c_str(), need / 1073741824.0);
      std::printf(
          "Not enough free disk space for the full media tree: media files are "
          "smaller than 100 MB in this run.\n");
      sizes.media_size /= 10;
      sizes.media_small_size /= 10;
      need = 2 * ExpectedBytes(sizes.typical) + 2 * ExpectedBytes(sizes.compile) +
             2 * sizes.media_files * (sizes.media_size + sizes.media_small_size) + (256ull << 20);
    }
    Progress("making the trees in " + work);
    if (with_million) {
      Progress("making the tree of a million files");
      million = MakeSiteTree(work + "/million", sizes.million, 20240604);
    }
    if (list_only) {
      large = MakeSiteTree(work + "/large", sizes.large, 20240602);
      return;
    }
    compile = MakeSiteTree(work + "/site", sizes.compile, 20240603);
    if (compile_only) return;
    typical = MakeSiteTree(work + "/typical", sizes.typical, 20240601);
    large = MakeSiteTree(work + "/large", sizes.large, 20240602);
    media =
        MakeMediaTree(work + "/media", sizes.media_php_files, sizes.media_files, sizes.media_size);
    media_small = MakeMediaTree(work + "/mediasmall", sizes.media_php_files, sizes.media_files,
                                sizes.media_small_size);
  }

  std::string Describe(const MadeTree& tree) {
    return std::to_string(tree.files) + " files, " + std::to_string(tree.folders) + " folders";
  }

  void Discovery() {
    Progress("discovery");
    VectorFileList list;
    std::vector<double> ours, find;
    const std::vector<std::string> find_command{"find",   large.root, "-name",
                                                "*.php*", "-type",    "f"};
    for (int run = 0; run <= sizes.runs; ++run) {  // run 0 warms up
      list.Clear();
      Clock::time_point start = Clock::now();
      quillmark::ListMatchingFiles(list, large.root, quillmark::kPhpFileMask);
      double ms = MsSince(start);
      double find_ms = TimeCommand(find_command);
      if (run > 0) {
        ours.push_back(ms);
        find.push_back(find_ms);
      }
    }
    if (list.Count() != large.php_files) Fail("discovery found a different number of files");
    double a = Median(ours), b = Median(find);
    rows.push_back({"1. discovery, large (" + Describe(large) + ") vs find", Ms(a), Ms(b),
                    Ratio(a, b), "<= 1.2x", Holds(a <= 1.2 * b)});
  }

  void SiteRootChoice() {
    Progress("choosing the site root in the main window");
    std::unique_ptr<BenchForm> form = ShowForm(work);
    std::vector<double> total, repaint;
    for (int run = 0; run <= sizes.runs; ++run) {
      SiteChoice choice = ChooseSite(*form, large.root);
      if (choice.total_ms < 0) Fail("the list was not repainted after the site choice");
      if (run > 0) {
        total.push_back(choice.total_ms);
        repaint.push_back(choice.repaint_ms);
      }
    }
    if (form->CheckListBox.Count() != large.php_files) Fail("the list misses entries");
    const std::string entries = std::to_string(large.php_files) + " entries";
    double t = Median(total), r = Median(repaint);
    rows.push_back({"2. site-root choice, click to list shown (" + entries + ")", Ms(t), "-", "-",
                    "< 350 ms", Holds(t >= 0 && t < 350)});
    rows.push_back(
        {"   repaint after the command", Ms(r), "-", "-", "<= 100 ms", Holds(r >= 0 && r <= 100)});

    GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(
        GTK_SCROLLED_WINDOW(gtk_widget_get_parent(form->CheckListBox.Handle())));
    std::mt19937 random(7);
    std::vector<double> scrolls;
    for (int i = 0; i < sizes.scroll_positions; ++i) {
      double room =
          std::max(0.0, gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll));
      double position = std::uniform_real_distribution<double>(0, room)(random);
      view_exposed = false;
      Clock::time_point start = Clock::now();
      gtk_adjustment_set_value(scroll, position);
      if (!WaitForRepaint()) view_exposed = true;  // nothing to scroll in a short list
      scrolls.push_back(MsSince(start));
    }
    rows.push_back(
        {"   scroll to a random place, per scroll", Ms(Median(scrolls)), "-", "-", "", "-"});

    std::vector<double> toggles;
    for (int run = 0; run < 2 * sizes.runs; ++run) {
      view_exposed = false;
      Clock::time_point start = Clock::now();
      quillmark::SetAllChecked(form->Files(), run % 2 == 1);
      WaitForRepaint();
      toggles.push_back(MsSince(start));
    }
    const double toggle = Median(toggles);
    rows.push_back({"   toggle every check mark, with repaint", Ms(toggle), "-", "-", "< 20 ms",
                    Holds(toggle >= 0 && toggle < 20)});
  }

  double CopyOnce(const MadeTree& tree, const std::string& target) {
    Clock::time_point start = Clock::now();
    quillmark::CopyFailures failures;
    if (mkdir(target.c_str(), 0777) != 0) throw std::runtime_error("mkdir " + target);
    quillmark::CopyFolderTree(tree.root, target, ProgramPump, &failures);
    double ms = MsSince(start);
    if (failures.Any()) Fail("the copy of " + tree.root + " failed: " + failures.first_path);
    return ms;
  }

  void Copy(const MadeTree& tree, int runs, const std::string& label, const char* target_text,
            double target_ratio) {
    Progress("copying " + label);
    const std::string target = work + "/copy";
    std::vector<double> ours, cp;
    TimeInTurns(
        runs,
        [&] {
          double ms = CopyOnce(tree, target);
          RemoveTree(target);
          return ms;
        },
        [&] {
          double ms = TimeCommand({"cp", "-r", tree.root, target});
          RemoveTree(target);
          return ms;
        },
        &ours, &cp);
    double ratio = MedianPairRatio(ours, cp);
    rows.push_back({"3. copy, " + label + " (" + Describe(tree) + ", " +
                        MiB(static_cast<double>(tree.bytes)) + ") vs cp -r",
                    Ms(Median(ours)), Ms(Median(cp)), PairRatioText(ours, cp), target_text,
                    target_ratio > 0 ? Holds(ratio >= 0 && ratio <= target_ratio) : "-"});
  }

  // The media copy on a file system that clones files (XFS with reflink),
  // which the benchmark makes on a loop device of its own and removes again.
  void ReflinkMediaCopy() {
    Progress("copying media on XFS with reflink");
    const std::string label = "3. copy, media on XFS with reflink vs cp -r";
    auto skipped = [&](const std::string& why) {
      std::printf("The media copy on XFS with reflink is skipped: %s.\n", why.c_str());
      rows.push_back({label + " (skipped: " + why + ")", "-", "-", "-", "", "-"});
    };
    const uint64_t media_bytes = static_cast<uint64_t>(sizes.media_files) * sizes.media_size;
    // XFS wants at least 300 MB; the image is sparse, so only what is
    // written takes room.
    const testing_support::ReflinkMount xfs(work, media_bytes + media_bytes / 2 + (512ull << 20));
    if (xfs.path().empty()) return skipped(xfs.why_not());
    const std::string& mount_point = xfs.path();
    const MadeTree tree = MakeMediaTree(mount_point + "/media", sizes.media_php_files,
                                        sizes.media_files, sizes.media_size);
    const std::string target = mount_point + "/copy";
    auto free_bytes = [&mount_point] {
      sync();
      struct statvfs fs;
      return statvfs(mount_point.c_str(), &fs) == 0
                 ? static_cast<double>(fs.f_bfree) * static_cast<double>(fs.f_frsize)
                 : -1.0;
    };
    std::vector<double> ours, cp, new_space;
    TimeInTurns(
        sizes.media_runs,
        [&] {
          const double free_before = free_bytes();
          const double ms = CopyOnce(tree, target);
          new_space.push_back(free_before - free_bytes());
          RemoveTree(target);
          sync();
          return ms;
        },
        [&] {
          const double ms = TimeCommand({"cp", "-r", tree.root, target});
          RemoveTree(target);
          sync();
          return ms;
        },
        &ours, &cp);
    // The warm-up's copy is counted too: it takes no less room than the others.
    const double most_new_space = *std::max_element(new_space.begin(), new_space.end());
    const double a = Median(ours), b = Median(cp);
    const double share = most_new_space / static_cast<double>(tree.bytes);
    rows.push_back({"3. copy, media on XFS with reflink (" + Describe(tree) + ", " +
                        MiB(static_cast<double>(tree.bytes)) + ") vs cp -r",
                    Ms(a), Ms(b), PairRatioText(ours, cp), "<= cp -r + 50 ms", Holds(a <= b + 50)});
    rows.push_back({"   new space the copy takes there, most of the runs",
                    MiB(std::max(0.0, most_new_space)), "-", Format("%.2f%%", 100 * share),
                    "< 1% of the media", Holds(share < 0.01)});
  }

  void Startup() {
    Progress("start-up");
    std::vector<double> ours, minimal;
    StartupFigures last_ours, last_minimal;
    for (int run = 0; run <= sizes.runs; ++run) {
      bool last = run == sizes.runs;
      last_ours = TimeStartup(QUILLMARK_BINARY, last);
      last_minimal = TimeStartup(MINIMAL_WINDOW_BINARY, last);
      if (last_ours.ms < 0 || last_minimal.ms < 0) Fail("a window did not show");
      if (run > 0) {
        ours.push_back(last_ours.ms);
        minimal.push_back(last_minimal.ms);
      }
    }
    double a = Median(ours), b = Median(minimal);
    rows.push_back({std::string("4. start-up to the main window mapped vs one-label ") +
                        kToolkitName + " window",
                    Ms(a), Ms(b), Ratio(a, b), "<= 1.2x", Holds(a <= 1.2 * b)});
    rows.push_back(
        {std::string("5. peak memory, idle (VmHWM) vs one-label ") + kToolkitName + " window",
         MiB(static_cast<double>(last_ours.peak_rss)),
         MiB(static_cast<double>(last_minimal.peak_rss)),
         Ratio(static_cast<double>(last_ours.peak_rss), static_cast<double>(last_minimal.peak_rss)),
         "", "-"});
  }

  void ListMemory() {
    Progress("memory with the large list filled");
    std::map<std::string, double> list = RunChild({"--child-list", large.root});
    if (list["ok"] != 1 || list["entries"] != large.php_files) Fail("the list child failed");
    double per_entry = (list["filled_rss"] - list["idle_rss"]) / std::max(1.0, list["entries"]);
    rows.push_back(
        {"   peak memory, large list filled (VmHWM)", MiB(list["peak_rss"]), "-", "-", "", "-"});
    rows.push_back({"   list memory per entry beyond idle (VmRSS)", Format("%.0f bytes", per_entry),
                    "-", "-", "< 100 bytes", Holds(per_entry < 100)});
  }

  // The site root of a million files chosen in the real main window, each
  // time in a process of its own so that its peak memory is the list's,
  // beside find over the same tree, the two in turns; the first pair warms
  // the file system's caches and is left out.
  void MillionSiteChoice() {
    Progress("choosing the site root of a million files");
    double peak = 0, entries = 0;
    const std::vector<std::string> find_command{"find",   million.root, "-name",
                                                "*.php*", "-type",      "f"};
    std::vector<double> ours, find;
    TimeInTurns(
        sizes.runs,
        [&] {
          std::map<std::string, double> list = RunChild({"--child-list", million.root});
          if (list["ok"] != 1 || list["entries"] != million.php_files) {
            Fail("the list of a million files misses entries");
          }
          entries = list["entries"];
          peak = std::max(peak, list["peak_rss"]);
          return list["choice_ms"];
        },
        [&] { return TimeCommand(find_command); }, &ours, &find);
    const double t = Median(ours);
    rows.push_back({"7. site-root choice, click to list shown (" + Describe(million) + ", " +
                        Format("%.0f", entries) + " entries) vs find",
                    Ms(t), Ms(Median(find)), PairRatioText(ours, find), "< 3500 ms",
                    Holds(t >= 0 && t < 3500)});
    rows.push_back({"   peak memory, most of the runs (VmHWM)", MiB(peak), "-", "-", "< 150 MiB",
                    Holds(peak > 0 && peak < 150.0 * 1048576)});
  }

  void Memory() {
    Progress("memory during the media copies");
    auto growth = [this](const MadeTree& tree) {
      std::map<std::string, double> copy = RunChild({"--child-copy", tree.root, work + "/copy"});
      RemoveTree(work + "/copy");
      if (copy["failures"] != 0) Fail("the media copy child failed");
      return copy["after"] - copy["before"];
    };
    double big = growth(media), small = growth(media_small);
    rows.push_back({"   peak growth during copy, " + std::to_string(sizes.media_files) + "x" +
                        MiB(static_cast<double>(sizes.media_size)) + " vs " +
                        std::to_string(sizes.media_files) + "x" +
                        MiB(static_cast<double>(sizes.media_small_size)),
                    Format("%.0f KiB", big / 1024), Format("%.0f KiB", small / 1024), "-",
                    "no growth with size", Holds(big <= small + 64 * 1024)});
  }

  // The whole "Compile" in the real main window, from the click until the
  // browser has been started (a stand-in that ends at once), with the web
  // server's PHP as www-data, beside the same file-system work done by the
  // standard tools, two ways: cp -r of the site, then find -delete of its
  // PHP files in the copy; and the same output written at once, tar's
  // archive of the site without its PHP files unpacked by a second tar into
  // an empty folder (two processes: one reads while the other writes). The
  // three take turns, and which goes first moves on from round to round.
  void WholeCompile() {
    Progress("the whole Compile command");
    const CompileFigures figures =
        TimeWholeCompile(compile, sizes.runs, /*with_copy_and_delete=*/true);
    const std::string tree =
        Describe(compile) + ", " + std::to_string(compile.php_files) + " checked" + WebServerText();
    rows.push_back({"6. Compile, click to browser started (" + tree + ") vs cp -r + find -delete",
                    Ms(Median(figures.ours)), Ms(Median(figures.copy_and_delete)),
                    PairRatioText(figures.ours, figures.copy_and_delete), "<= 0.5x",
                    Holds(MedianPairRatio(figures.ours, figures.copy_and_delete) <= 0.5)});
    rows.push_back({"   the same vs tar --exclude='*.php*' | tar -x into an empty folder", "",
                    Ms(Median(figures.tar)), PairRatioText(figures.ours, figures.tar), "<= 0.8x",
                    Holds(MedianPairRatio(figures.ours, figures.tar) <= 0.8)});
  }

  // The whole Compile of the site of a million files against the tar
  // pipeline alone (--full runs only: each round takes many seconds).
  void MillionCompile() {
    Progress("the whole Compile command on the site of a million files");
    const CompileFigures figures =
        TimeWholeCompile(million, sizes.million_runs, /*with_copy_and_delete=*/false);
    rows.push_back({"7. Compile, click to browser started (" + Describe(million) + ", " +
                        std::to_string(million.php_files) + " checked" + WebServerText() +
                        ") vs tar | tar -x",
                    Ms(Median(figures.ours)), Ms(Median(figures.tar)),
                    PairRatioText(figures.ours, figures.tar), "<= 0.8x",
                    Holds(MedianPairRatio(figures.ours, figures.tar) <= 0.8)});
  }

  static std::string WebServerText() {
    return WebServerIsWwwData() ? ", web server as www-data" : "";
  }

  struct CompileFigures {
    std::vector<double> ours, copy_and_delete, tar;
  };

  CompileFigures TimeWholeCompile(const MadeTree& site, int runs, bool with_copy_and_delete) {
    const std::string bin = work + "/bin";
    struct stat bin_info;
    if (stat(bin.c_str(), &bin_info) != 0 &&
        (mkdir(bin.c_str(), 0777) != 0 || symlink("/bin/true", (bin + "/firefox").c_str()) != 0)) {
      throw std::runtime_error("cannot make the stand-in browser in " + bin);
    }
    const char* old_path = getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    const quillmark::WebServerUserFinder before =
        quillmark::SetWebServerUserFinder(&WebServerAsWwwData);

    std::unique_ptr<BenchForm> form = ShowForm(work);
    if (ChooseSite(*form, site.root).total_ms < 0) Fail("the list was not shown");
    quillmark::SetAllChecked(form->Files(), true);
    if (form->CheckListBox.Count() != site.php_files) Fail("the list misses entries");
    const std::string output = site.root + "Compiled";
    const std::string script = output + "/" + quillmark::kCompileScriptName;

    auto ours_once = [&] {
      Clock::time_point start = Clock::now();
      form->ButtonCompileClick();
      double ms = MsSince(start);
      struct stat st;
      if (stat(script.c_str(), &st) != 0) Fail("the Compile command wrote no script");
      // Only the script is left of the PHP files.
      if (CommandOutput({"find", output, "-name", "*.php*", "-type", "f"}) != script + "\n") {
        Fail("the Compile command left checked files in the copy");
      }
      RemoveTree(output);
      return ms;
    };
    auto copy_and_delete_once = [&] {
      double ms = TimeCommand({"cp", "-r", site.root, output}) +
                  TimeCommand({"find", output, "-name", "*.php*", "-type", "f", "-delete"});
      RemoveTree(output);
      return ms;
    };
    auto tar_once = [&] {
      if (mkdir(output.c_str(), 0777) != 0) throw std::runtime_error("mkdir " + output);
      double ms = TimeCommand({"bash", "-c",
                               "set -o pipefail; tar -C \"$1\" -cf - --exclude='*.php*' . | "
                               "tar -C \"$2\" -xf -",
                               "tar-pipeline", site.root, output});
      RemoveTree(output);
      return ms;
    };
    std::vector<std::function<double()>> sides{ours_once, tar_once};
    if (with_copy_and_delete) sides.push_back(copy_and_delete_once);
    const std::vector<std::vector<double>> times = TimeRoundsInTurns(runs, sides);
    quillmark::SetWebServerUserFinder(before);
    setenv("PATH", saved_path.c_str(), 1);
    CompileFigures figures;
    figures.ours = times[0];
    figures.tar = times[1];
    if (with_copy_and_delete) figures.copy_and_delete = times[2];
    return figures;
  }
};

#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr char kBuildKind[] = "checked build: the figures say nothing about speed";
#else
constexpr char kBuildKind[] = "release build";
#endif

std::string Today() {
  char text[32];
  time_t now = time(nullptr);
  strftime(text, sizeof text, "%Y-%m-%d", localtime(&now));
  return text;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: quillmark_bench [--quick | --smoke] [--compile-only | --startup-only | --list-only]\n"
      "                       [--full] [--runs N] [--dir FOLDER] [--keep]\n"
      "       quillmark_bench --child-compile SITE\n"
      "  --quick  10 MB media files and fewer runs, for development\n"
      "  --smoke  tiny trees, one run: checks that the benchmark works\n"
      "  --dir    where the trees are made (default $TMPDIR or /tmp)\n"
      "  --compile-only  only the whole Compile command, on its own tree\n"
      "  --startup-only  only start-up and its memory, no trees\n"
      "  --list-only  only discovery and the list on the large tree\n"
      "  --full   also the site of a million files (row 7: minutes more, 5 GB of disk;\n"
      "           with --list-only its list alone)\n"
      "  --child-compile  one Compile of SITE with every file checked, the\n"
      "           browser found on PATH, for profiling (strace, perf)\n");
  return 2;
}

int Main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child-list") == 0) {
    if (!widgets::TApplication::Initialize(&argc, &argv, "Quillmark")) return 1;
    return ChildList(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--child-compile") == 0) {
    if (!widgets::TApplication::Initialize(&argc, &argv, "Quillmark")) return 1;
    return ChildCompile(argv[2]);
  }
  if (argc == 4 && std::strcmp(argv[1], "--child-copy") == 0) {
    if (!widgets::TApplication::Initialize(&argc, &argv, "Quillmark")) return 1;
    return ChildCopy(argv[2], argv[3]);
  }
  Bench bench;
  bench.sizes = FullSizes();
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quick") {
      bench.sizes = QuickSizes();
    } else if (arg == "--smoke") {
      bench.sizes = SmokeSizes();
    } else if (arg == "--runs" && i + 1 < argc) {
      bench.sizes.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--compile-only") {
      bench.compile_only = true;
    } else if (arg == "--startup-only") {
      bench.startup_only = true;
    } else if (arg == "--list-only") {
      bench.list_only = true;
    } else if (arg == "--full") {
      bench.with_million = true;
    } else if (arg == "--keep") {
      keep = true;
    } else {
      return Usage();
    }
  }
  std::string pattern = dir + "/quillmark-bench.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "bench: cannot make a folder in %s\n", dir.c_str());
    return 1;
  }
  bench.work = pattern;
  // The web server reaches the sites as it reaches a document root.
  chmod(bench.work.c_str(), 0755);
  // The program remembers the sites it compiled in the user's configuration
  // folder: the benchmark's throw-away sites go into one of its own (set
  // before the toolkit reads the folder's name, and passed on to the
  // benchmark's child programs).
  setenv("XDG_CONFIG_HOME", (bench.work + "/config").c_str(), 1);
  if (!widgets::TApplication::Initialize(&argc, &argv, "Quillmark")) {
    RemoveTree(bench.work);
    return 1;
  }
  int status = 0;
  try {
    if (bench.startup_only) {
      bench.Startup();
    } else {
      bench.MakeTrees();
    }
    if (bench.list_only) {
      bench.Discovery();
      bench.SiteRootChoice();
      bench.ListMemory();
    }
    if (!bench.compile_only && !bench.startup_only && !bench.list_only) {
      bench.Discovery();
      bench.SiteRootChoice();
      bench.Copy(bench.typical, bench.sizes.runs, "typical", "<= 1.2x", 1.2);
      bench.Copy(bench.media, bench.sizes.media_runs, "media", "<= 1.0x", 1.0);
      bench.ReflinkMediaCopy();
      bench.Startup();
      bench.ListMemory();
      bench.Memory();
    }
    if (!bench.startup_only && !bench.list_only) bench.WholeCompile();
    if (bench.with_million) bench.MillionSiteChoice();
    if (bench.with_million && !bench.list_only) bench.MillionCompile();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    status = 1;
  }
  if (!keep) RemoveTree(bench.work);
  std::printf(
      "\nQuillmark benchmark, %s, %s sizes, median of %d runs (media %d) after one "
      "warm-up run; %s\n\n",
      Today().c_str(), bench.sizes.name, bench.sizes.runs, bench.sizes.media_runs, kBuildKind);
  PrintTable(bench.rows);
  return status != 0 || bench.failed ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  quillmark::Unit1Initialization();
  quillmark::Unit2Initialization();
  return bench::Main(argc, argv);
}
