#include "core/discovery.h"

#include <vector>

#include "core/folder_reader.h"
#include "core/wildcard.h"

namespace quillmark {

namespace {

struct Discovery {
  FileList& list;
  const std::string& mask;
  WalkStack walk;

  // `prefix` is the folder's path below the site root with a trailing "/",
  // or empty for the site root itself.
  void ListFolder(const OpenFolder& folder, const std::string& prefix) {
    std::vector<FolderEntry> entries;
    folder.ReadEntries(&entries);  // an unreadable folder gives what it gave

    // The folder's own files first, then its subfolders, each in read order.
    for (const FolderEntry& entry : entries) {
      if ((entry.kind == EntryKind::kFile || entry.kind == EntryKind::kSpecial) &&
          MatchesWildcard(entry.name, mask)) {
        list.AddInFolder(prefix, entry.name);
      }
    }
    walk.Push(folder);
    for (const FolderEntry& entry : entries) {
      if (entry.kind != EntryKind::kFolder) continue;
      OpenFolder sub;
      if (!sub.Open(&folder, entry.name)) continue;
      if (walk.Contains(sub)) continue;  // a link back up the walk
      ListFolder(sub, prefix + entry.name + "/");
    }
    walk.Pop();
  }
};

}  // namespace

void ListMatchingFiles(FileList& list, const std::string& root, const std::string& mask) {
  OpenFolder top;
  if (!top.Open(nullptr, root)) return;
  Discovery discovery{list, mask, {}};
  discovery.ListFolder(top, std::string());
}

}  // namespace quillmark
