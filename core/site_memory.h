// What Quillmark keeps between runs, so that compiling the same site again
// takes a few clicks: the folders chosen last and, for each site compiled,
// the files left unticked. One small key file, $XDG_CONFIG_HOME/quillmark/
// sites.ini, that a person can read and delete to forget it all.
#ifndef QUILLMARK_CORE_SITE_MEMORY_H_
#define QUILLMARK_CORE_SITE_MEMORY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/user_interface.h"

namespace quillmark {

/// A site as it was when its copy began: its root and the relative paths of
/// the listed files that were unticked then, in list order.
struct RememberedSite {
  std::string path;
  std::vector<std::string> unticked;
};

/// The whole record. Names are raw bytes, as the file system gives them.
struct SiteRecord {
  std::string web_server_root;        // chosen last; empty when none
  std::string site_root;              // chosen last; empty when none
  std::vector<RememberedSite> sites;  // most recently compiled first
};

/// Sites remembered at most; the one compiled longest ago goes first. Sites
/// whose folder is gone are not looked for (a stat could hang on a network
/// share that went away): they age out the same way.
inline constexpr size_t kRememberedSitesLimit = 50;

/// $XDG_CONFIG_HOME/quillmark/sites.ini (GLib's idea of the folder).
std::string DefaultSiteRecordPath();

/// The record at `file`. A record that is missing, cannot be read or is not
/// one gives an empty record; entries that cannot be made sense of are
/// passed over.
SiteRecord ReadSiteRecord(const std::string& file);

/// Writes `record` whole to `file`, readable by the user only: a temporary
/// file beside it, synced, then renamed over it, so that the old record
/// stays as it was until the new one is complete. Makes the folder (0700)
/// when it is missing. False when it could not be written.
bool WriteSiteRecord(const std::string& file, const SiteRecord& record);

/// Key files hold UTF-8 text: a byte that is not part of a UTF-8 character,
/// a control character and "%" itself are written "%" and two hexadecimal
/// digits; everything else is kept.
std::string EscapeName(std::string_view bytes);
/// The reverse. False for a "%" not followed by two hexadecimal digits.
bool UnescapeName(std::string_view text, std::string* bytes);

/// Where the chooser for the web server root opens: at the current web
/// server root, or else at the one chosen last (in this run or an earlier
/// one).
ChooserStart WebServerRootChooserStart(const MainWindowState& window, const SiteRecord& record);

/// Where the chooser for the site opens: at the current site, or else at the
/// site chosen last, where either lies below the current web server root;
/// otherwise inside the web server root, among the sites.
ChooserStart SiteChooserStart(const MainWindowState& window, const SiteRecord& record);

/// Unticks the entries of `list` that were unticked when `site` was last
/// compiled.
void ApplyRememberedMarks(const SiteRecord& record, const std::string& site, FileList& list);

/// Notes the chosen folder in the window's record (the other one stays).
/// A record that cannot be written is given up quietly.
void RememberWebServerRoot(const MainWindowState& window, const std::string& folder);
void RememberSiteRoot(const MainWindowState& window, const std::string& folder);

/// Notes which listed files of `site` are unticked now, as the copy of the
/// site begins. A record that cannot be written is given up quietly: the
/// compile goes on.
void RememberUntickedFiles(MainWindowState& window, const std::string& site);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SITE_MEMORY_H_
