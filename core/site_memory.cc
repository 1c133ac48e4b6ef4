/*
 * Keeps the last chosen folders and the unticked files of each remembered site in one small key
 * file, and turns them back into chooser positions and check marks. Changes go through
 * UpdateRecord, which reads the file into a SiteRecord, applies one change and writes the whole
 * record back. Names are raw bytes in memory and escaped text on disk, so they pass through
 * EscapeName on the way out and UnescapeName on the way in. No state is held between calls: the
 * file is the only memory, and a read that fails yields an empty record.
 */
#include "core/site_memory.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "core/file_writer.h"
#include "core/path_rules.h"

namespace quillmark {

namespace {

// These names are the file's format: after changing one, entries in records already written would
// no longer be found.
constexpr char kFoldersGroup[] = "Folders";
constexpr char kWebServerRootKey[] = "WebServerRoot";
constexpr char kSiteRootKey[] = "WebsiteRoot";
// The number written after this prefix only keeps the group names distinct. Reading goes by the
// order of the groups in the file and does not look at the number.
constexpr char kSiteGroupPrefix[] = "Site ";
constexpr char kSitePathKey[] = "Path";
constexpr char kUntickedKey[] = "Unticked";
// Far above what 50 sites with their unticked files take.
constexpr off_t kLargestRecordBytes = off_t{16} << 20;

// GLib puts the "#" before each line itself, which is why the lines here start with a space.
constexpr char kRecordComment[] =
    " Quillmark's memory: the folders chosen last and, for each site compiled\n"
    " (most recent first), the files that were left unticked. Delete this file\n"
    " to forget it all. Bytes of names that are not UTF-8, control characters\n"
    " and \"%\" are written as \"%\" and two hexadecimal digits.";

struct KeyFileDeleter {
  void operator()(GKeyFile* key_file) const { g_key_file_free(key_file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct StrvDeleter {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using Strv = std::unique_ptr<gchar*, StrvDeleter>;

// The value of a hexadecimal digit, or -1 for any other character. EscapeName writes capitals
// only; small letters are accepted for files edited by hand.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A value of the record as a name. False when it is missing, not UTF-8 (a
// hand-edited file) or badly escaped.
bool ReadName(GKeyFile* key_file, const char* group, const char* key, std::string* name) {
  // GLib undoes the key file's own backslash escapes here; the "%" escapes are a second layer,
  // undone by UnescapeName. The returned text is ours to free.
  gchar* text = g_key_file_get_string(key_file, group, key, nullptr);
  if (!text) return false;
  const bool ok = UnescapeName(text, name);
  g_free(text);
  return ok;
}

// Only absolute paths name a folder the chooser can return; anything else
// in the record is not ours.
std::string ReadFolder(GKeyFile* key_file, const char* key) {
  std::string folder;
  if (!ReadName(key_file, kFoldersGroup, key, &folder) || folder.empty() || folder[0] != '/') {
    return std::string();
  }
  return folder;
}

// Follows links, so a link to a folder counts as one. A path that cannot be looked at, for
// whatever reason, counts as no folder.
bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Read, change, write back: another Quillmark may have written the record
// meanwhile, and its entries are kept.
template <typename Change>
void UpdateRecord(const MainWindowState& window, const Change& change) {
  const std::string file = window.SiteRecordPath();
  if (file.empty()) return;
  SiteRecord record = ReadSiteRecord(file);
  change(record);
  WriteSiteRecord(file, record);  // a record that cannot be written is only forgotten
}

// Reads the record's text, if it is a regular file of a sensible size. The
// open never waits (a FIFO in its place would block until a writer came),
// and a huge file, which no record of ours grows to, is not read at all.
bool ReadRecordText(const std::string& file, std::string* text) {
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  // Checked on the open descriptor, not on the name, so the answer holds for the very file that is
  // read below.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLargestRecordBytes;
  if (ok) {
    text->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text->size()) {
      const ssize_t count = read(fd, &(*text)[done], text->size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      done += static_cast<size_t>(count);
    }
    // The loop ends early when the file has shrunk since its size was taken or a read fails;
    // without this cut the text would end in zero bytes.
    text->resize(done);
  }
  close(fd);
  return ok;
}

}  // namespace

// Since "%" itself is always escaped, UnescapeName gives back the exact bytes: "a%b" becomes
// "a%25b", and a lone byte 0xE9 becomes "%E9".
std::string EscapeName(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x80) {
      // A whole, valid UTF-8 character is kept as it is.
      const size_t length = static_cast<unsigned char>(g_utf8_skip[byte]);
      // A length of 1 here means a byte that cannot start a character. The size test comes before
      // the validation so that a character cut off at the end, such as a final 0xC3 that needs two
      // bytes, is not read past the name; it is written "%C3".
      if (length > 1 && i + length <= bytes.size() &&
          g_utf8_validate(bytes.data() + i, static_cast<gssize>(length), nullptr)) {
        text.append(bytes.substr(i, length));
        i += length;
        continue;
      }
    } else if (byte >= 0x20 && byte != 0x7f && byte != '%') {
      text += static_cast<char>(byte);
      ++i;
      continue;
    }
    // Only this one byte is escaped; the next is judged afresh, so a valid character right after a
    // bad byte is still kept whole.
    text += '%';
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
    ++i;
  }
  return text;
}

bool UnescapeName(std::string_view text, std::string* bytes) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      result += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%2" has size 2 and fails with i at 0, while "%25" has
    // size 3 and gives 2 * 16 + 5 = 37, the "%" itself.
    if (i + 2 >= text.size()) return false;
    const int upper = HexDigit(text[i + 1]);
    const int lower = HexDigit(text[i + 2]);
    if (upper < 0 || lower < 0) return false;
    result += static_cast<char>(upper * 16 + lower);
    i += 2;
  }
  *bytes = std::move(result);
  return true;
}

std::string DefaultSiteRecordPath() {
  // The built path is ours to free; the configuration folder's name belongs to GLib and is not.
  gchar* path = g_build_filename(g_get_user_config_dir(), "quillmark", "sites.ini", nullptr);
  std::string result = path;
  g_free(path);
  return result;
}

SiteRecord ReadSiteRecord(const std::string& file) {
  SiteRecord record;
  std::string text;
  if (!ReadRecordText(file, &text)) return record;
  KeyFile key_file(g_key_file_new());
  // One line that GLib cannot parse fails the whole load, and the record comes back empty.
  if (!g_key_file_load_from_data(key_file.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                 nullptr)) {
    return record;
  }
  record.web_server_root = ReadFolder(key_file.get(), kWebServerRootKey);
  record.site_root = ReadFolder(key_file.get(), kSiteRootKey);

  Strv groups(g_key_file_get_groups(key_file.get(), nullptr));
  std::unordered_set<std::string> seen;
  // Groups come in file order, which is most recently compiled first. The limit counts the sites
  // kept, not the groups passed over.
  for (gchar** group = groups.get(); *group && record.sites.size() < kRememberedSitesLimit;
       ++group) {
    if (!g_str_has_prefix(*group, kSiteGroupPrefix)) continue;
    RememberedSite site;
    // The path is noted as seen before its list is looked at, so the first group with a given path
    // decides: a later one with the same path is passed over even if the first has no usable list.
    if (!ReadName(key_file.get(), *group, kSitePathKey, &site.path) || site.path.empty() ||
        !seen.insert(site.path).second) {
      continue;
    }
    Strv unticked(
        g_key_file_get_string_list(key_file.get(), *group, kUntickedKey, nullptr, nullptr));
    if (!unticked) continue;  // missing, or not UTF-8: nothing to go by
    // A badly escaped name costs only itself; the site is kept as long as one name remains.
    for (gchar** entry = unticked.get(); *entry; ++entry) {
      std::string name;
      if (UnescapeName(*entry, &name) && !name.empty()) site.unticked.push_back(std::move(name));
    }
    if (!site.unticked.empty()) record.sites.push_back(std::move(site));
  }
  return record;
}

bool WriteSiteRecord(const std::string& file, const SiteRecord& record) {
  // Starts from an empty key file, so anything in the old file that SiteRecord does not hold, such
  // as comments added by hand, is gone after a write.
  KeyFile key_file(g_key_file_new());
  g_key_file_set_comment(key_file.get(), nullptr, nullptr, kRecordComment, nullptr);
  if (!record.web_server_root.empty()) {
    g_key_file_set_string(key_file.get(), kFoldersGroup, kWebServerRootKey,
                          EscapeName(record.web_server_root).c_str());
  }
  if (!record.site_root.empty()) {
    g_key_file_set_string(key_file.get(), kFoldersGroup, kSiteRootKey,
                          EscapeName(record.site_root).c_str());
  }
  const size_t count = std::min(record.sites.size(), kRememberedSitesLimit);
  for (size_t i = 0; i < count; ++i) {
    const RememberedSite& site = record.sites[i];
    const std::string group = kSiteGroupPrefix + std::to_string(i + 1);
    g_key_file_set_string(key_file.get(), group.c_str(), kSitePathKey,
                          EscapeName(site.path).c_str());
    // Owns the escaped texts that `list` points into, so it must stay unchanged until GLib has
    // copied them.
    std::vector<std::string> names;
    names.reserve(site.unticked.size());
    for (const std::string& name : site.unticked) names.push_back(EscapeName(name));
    std::vector<const gchar*> list;
    list.reserve(names.size());
    for (const std::string& name : names) list.push_back(name.c_str());
    g_key_file_set_string_list(key_file.get(), group.c_str(), kUntickedKey, list.data(),
                               list.size());
  }
  gsize size = 0;
  gchar* data = g_key_file_to_data(key_file.get(), &size, nullptr);
  const std::string text(data, size);
  g_free(data);

  gchar* folder_name = g_path_get_dirname(file.c_str());
  const std::string folder = folder_name;
  g_free(folder_name);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return false;
  // In the same folder, so that the rename stays within one file system. mkostemp replaces the X's
  // in this string, which then holds the name to rename or unlink.
  std::string temporary = file + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Synced before the rename: after a crash the name holds the old record or
  // the new one, never a part of one.
  bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  // close comes first in the test so that the descriptor is closed even when writing has failed.
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself, for the same reason.
  const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new record is already in place by now, so a folder that cannot be opened or synced does
  // not turn the result into a failure.
  if (folder_fd >= 0) {
    fsync(folder_fd);
    close(folder_fd);
  }
  return true;
}

ChooserStart WebServerRootChooserStart(const MainWindowState& window, const SiteRecord& record) {
  for (const std::string& folder : {window.WebServerRoot(), record.web_server_root}) {
    if (IsFolder(folder)) return ChooserStart{folder, false};
  }
  return ChooserStart{};
}

ChooserStart SiteChooserStart(const MainWindowState& window, const SiteRecord& record) {
  const std::string root = window.WebServerRoot();
  if (root.empty()) return ChooserStart{};  // no site can be chosen yet
  for (const std::string& folder : {window.SiteRoot(), record.site_root}) {
    // A site remembered from under another web server root is passed over here.
    if (IsUnderRoot(root, folder) && IsFolder(folder)) return ChooserStart{folder, false};
  }
  // True asks for the chooser to open inside the root, among the sites; the site folders above are
  // given with false.
  if (IsFolder(root)) return ChooserStart{root, true};
  return ChooserStart{};
}

// Only ever unticks, so the caller must have ticked the whole list first, as ChooseSiteRoot does.
// The site's path must match exactly. Files new since the last compile stay ticked, and remembered
// names no longer listed have no effect.
void ApplyRememberedMarks(const SiteRecord& record, const std::string& site, FileList& list) {
  const auto remembered =
      std::find_if(record.sites.begin(), record.sites.end(),
                   [&site](const RememberedSite& entry) { return entry.path == site; });
  if (remembered == record.sites.end() || remembered->unticked.empty()) return;
  const std::unordered_set<std::string> unticked(remembered->unticked.begin(),
                                                 remembered->unticked.end());
  for (int i = 0, n = list.Count(); i < n; ++i) {
    if (unticked.count(list.EntryText(i)) != 0) list.SetChecked(i, false);
  }
}

void RememberWebServerRoot(const MainWindowState& window, const std::string& folder) {
  UpdateRecord(window, [&folder](SiteRecord& record) { record.web_server_root = folder; });
}

void RememberSiteRoot(const MainWindowState& window, const std::string& folder) {
  UpdateRecord(window, [&folder](SiteRecord& record) { record.site_root = folder; });
}

void RememberUntickedFiles(MainWindowState& window, const std::string& site) {
  if (window.SiteRecordPath().empty()) return;
  RememberedSite compiled{site, {}};
  FileList& files = window.Files();
  for (int i = 0, n = files.Count(); i < n; ++i) {
    if (!files.Checked(i)) compiled.unticked.push_back(files.EntryText(i));
  }
  // Moves the site to the front: with A, B, C recorded, compiling C gives C, A, B. The old entry
  // is erased first, while `compiled` still has its path; the insert then moves from it, so this
  // change can be applied only once.
  UpdateRecord(window, [&compiled](SiteRecord& record) {
    std::vector<RememberedSite>& sites = record.sites;
    sites.erase(std::remove_if(sites.begin(), sites.end(),
                               [&compiled](const RememberedSite& entry) {
                                 return entry.path == compiled.path;
                               }),
                sites.end());
    // A site with every file ticked is what a site never compiled gets
    // anyway: it takes no room.
    if (!compiled.unticked.empty()) sites.insert(sites.begin(), std::move(compiled));
    // A new site on top of 50 makes 51, and the last, compiled longest ago, is dropped.
    if (sites.size() > kRememberedSitesLimit) sites.resize(kRememberedSitesLimit);
  });
}

}  // namespace quillmark
