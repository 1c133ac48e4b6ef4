// What the commands in core/ need from the user interface. The main window
// implements it with real controls; tests implement it with plain members, so
// everything in core/ runs without a display.
#ifndef QUILLMARK_CORE_USER_INTERFACE_H_
#define QUILLMARK_CORE_USER_INTERFACE_H_

#include <string>
#include <vector>

namespace quillmark {

/// The check list of PHP files: an ordered list of relative paths (raw bytes)
/// with one check mark each. New entries are appended unchecked.
class FileList {
 public:
  virtual ~FileList() = default;
  virtual void Clear() = 0;
  virtual void Add(const std::string& relative_path) = 0;
  /// Appends `folder` + `name` (`folder` empty or ending in "/"). A list may
  /// keep the folder's text once for all of its entries.
  virtual void AddInFolder(const std::string& folder, const std::string& name) {
    Add(folder + name);
  }
  virtual int Count() const = 0;
  virtual std::string EntryText(int index) const = 0;
  virtual bool Checked(int index) const = 0;
  virtual void SetChecked(int index, bool checked) = 0;
  /// Sets every check mark at once; lists may do this faster than one by one.
  virtual void SetAllChecked(bool checked) {
    for (int i = 0, n = Count(); i < n; ++i) SetChecked(i, checked);
  }
  /// The texts of the checked entries, first to last.
  virtual std::vector<std::string> CheckedEntries() const {
    std::vector<std::string> checked;
    for (int i = 0, n = Count(); i < n; ++i) {
      if (Checked(i)) checked.push_back(EntryText(i));
    }
    return checked;
  }
  /// True when CheckedEntries() would give exactly `entries`: tells whether
  /// the marks changed without making all the texts again.
  virtual bool CheckedEntriesAre(const std::vector<std::string>& entries) const {
    return CheckedEntries() == entries;
  }
  /// Around many changes: a list on screen may then redraw once, at the end.
  /// Calls nest.
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
};

/// Keeps a file list in update mode for the life of the object.
class FileListUpdate {
 public:
  explicit FileListUpdate(FileList& list) : list_(list) { list_.BeginUpdate(); }
  ~FileListUpdate() { list_.EndUpdate(); }
  FileListUpdate(const FileListUpdate&) = delete;
  FileListUpdate& operator=(const FileListUpdate&) = delete;

 private:
  FileList& list_;
};

/// Where the folder chooser opens: with `folder` selected, so that
/// confirming at once chooses it again, or, with `inside`, showing what
/// `folder` holds. An empty folder leaves it to the chooser.
struct ChooserStart {
  std::string folder;
  bool inside = false;
};

/// Dialogs and the event pump.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  /// Modal box with `text` and one OK button; returns when it is closed.
  virtual void ShowMessage(const std::string& text) = 0;
  /// Modal folder chooser, opening at `start`. Returns false when the user
  /// cancelled; otherwise stores the absolute path of the confirmed folder
  /// (no trailing "/" except for the file-system root).
  virtual bool ChooseFolder(const ChooserStart& start, std::string* folder) = 0;
  /// Lets pending user-interface events run once. Returns false once the
  /// program is shutting down (the main window was closed), so that long work
  /// can stop instead of touching windows that are going away.
  virtual bool PumpEvents() = 0;
  /// Shows (or stops showing) that long work is under way. Calls nest.
  virtual void SetBusy(bool /*busy*/) {}
};

/// Shows the busy pointer for the life of the object, also when the work
/// ends with an error.
class BusyScope {
 public:
  explicit BusyScope(Dialogs& ui) : ui_(ui) { ui_.SetBusy(true); }
  ~BusyScope() { ui_.SetBusy(false); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  Dialogs& ui_;
};

/// The main window's state as the commands see it: the two roots, the output
/// label and the file list, read at the moment of a click and written back.
class MainWindowState {
 public:
  virtual ~MainWindowState() = default;
  virtual std::string WebServerRoot() const = 0;
  virtual void SetWebServerRoot(const std::string& path) = 0;
  virtual std::string SiteRoot() const = 0;
  virtual void SetSiteRoot(const std::string& path) = 0;
  virtual void SetOutputDirCaption(const std::string& text) = 0;
  virtual FileList& Files() = 0;
  virtual Dialogs& Ui() = 0;
  /// The file in which the window's choices and marks are kept between runs;
  /// empty for a window that remembers nothing.
  virtual std::string SiteRecordPath() const { return std::string(); }
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_USER_INTERFACE_H_
