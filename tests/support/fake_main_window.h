// The main window's state without windows: plain members for the roots, the
// label and the list, scripted answers for the folder chooser, and a record
// of the messages shown.
#ifndef QUILLMARK_TESTS_SUPPORT_FAKE_MAIN_WINDOW_H_
#define QUILLMARK_TESTS_SUPPORT_FAKE_MAIN_WINDOW_H_

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/user_interface.h"

namespace testing_support {

class FakeFileList : public quillmark::FileList {
 public:
  void Clear() override { entries.clear(); }
  void Add(const std::string& path) override { entries.emplace_back(path, false); }
  int Count() const override { return static_cast<int>(entries.size()); }
  std::string EntryText(int i) const override { return entries.at(i).first; }
  bool Checked(int i) const override { return entries.at(i).second; }
  void SetChecked(int i, bool checked) override { entries.at(i).second = checked; }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& entry : entries) texts.push_back(entry.first);
    return texts;
  }

  std::vector<std::pair<std::string, bool>> entries;
};

class FakeMainWindow : public quillmark::MainWindowState, public quillmark::Dialogs {
 public:
  std::string WebServerRoot() const override { return web_server_root; }
  void SetWebServerRoot(const std::string& path) override { web_server_root = path; }
  std::string SiteRoot() const override { return site_root; }
  void SetSiteRoot(const std::string& path) override { site_root = path; }
  void SetOutputDirCaption(const std::string& text) override { output_dir_caption = text; }
  quillmark::FileList& Files() override { return files; }
  quillmark::Dialogs& Ui() override { return *this; }
  std::string SiteRecordPath() const override { return site_record_path; }

  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool ChooseFolder(const quillmark::ChooserStart& start, std::string* folder) override {
    chooser_starts.push_back(start);
    ++chooser_runs;
    if (chooser_answers.empty()) return false;
    std::optional<std::string> answer = chooser_answers.front();
    chooser_answers.pop_front();
    if (!answer) return false;
    *folder = *answer;
    return true;
  }
  void SetBusy(bool busy) override { busy_depth += busy ? 1 : -1; }
  bool PumpEvents() override {
    ++pumps;
    if (busy_depth > 0) ++busy_pumps;
    if (on_pump) return on_pump();
    return true;
  }

  std::string web_server_root;
  std::string site_root;
  std::string output_dir_caption;
  FakeFileList files;
  std::vector<std::string> messages;
  /// Answers of the folder chooser in turn; nullopt is a cancel.
  std::deque<std::optional<std::string>> chooser_answers;
  int chooser_runs = 0;
  /// Where the chooser was asked to open, each time.
  std::vector<quillmark::ChooserStart> chooser_starts;
  /// Empty: nothing is remembered between commands.
  std::string site_record_path;
  int pumps = 0;
  int busy_pumps = 0;  // pumps while the busy pointer showed
  int busy_depth = 0;
  std::function<bool()> on_pump;
};

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_FAKE_MAIN_WINDOW_H_
