// Copying the site into the output folder.
#ifndef QUILLMARK_CORE_TREE_COPY_H_
#define QUILLMARK_CORE_TREE_COPY_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include "core/folder_reader.h"

namespace quillmark {

/// Size of the one buffer every file is streamed through.
inline constexpr size_t kCopyBlockSize = 2048;

/// What went wrong during a copy. The copy goes on past every failure, so
/// that each entry is tried on its own; the caller decides what to do with
/// the result.
struct CopyFailures {
  int count = 0;           // entries not copied (or copied incompletely)
  std::string first_path;  // the path the first failure was about
  std::string first_what;  // what was being done, e.g. "Cannot create file"
  int first_errno = 0;     // the system's reason for the first failure
  bool stopped = false;    // the copy stopped because the program is closing

  /// Records a failure; keeps the first one's details.
  void Add(const std::string& what, const std::string& path, int errno_value);
  bool Any() const { return count > 0; }
};

/// Called once per copied entry so that the window stays live. Returns false
/// when the program is shutting down; the copy then stops where it is.
using PumpEventsFunction = std::function<bool()>;

/// Copies the contents of folder `src` into the existing folder `dst`,
/// recursively, in directory-read order. Folders and files are told apart by
/// their real kind; links are followed and their targets copied as real
/// files and folders, so the copy holds no link. A folder already on the
/// walk (a link cycle), `dst` or any folder the copy made is not entered;
/// dangling links are skipped, and special files (devices, FIFOs, sockets,
/// also when one takes a listed file's place) are skipped and counted as
/// failures. Files are created new, with mode 0666 less the file-creation
/// mask and less what their source's permission bits withhold; folders
/// with 0777 less the mask and less the read and search bits their source
/// withholds. Files are streamed through one kCopyBlockSize buffer. `pump`
/// is called before each entry.
void CopyFolderTree(const std::string& src, const std::string& dst, const PumpEventsFunction& pump,
                    CopyFailures* failures);

/// The same, into the folder `dst` that the caller has open (`dst_path` is
/// its path, for messages), so that the copy goes into exactly that folder.
void CopyFolderTree(const std::string& src, const OpenFolder& dst, const std::string& dst_path,
                    const PumpEventsFunction& pump, CopyFailures* failures);

/// The mode, before the file-creation mask, of a folder made as the copy of
/// a folder with `source_permissions`: the default 0777 without the read and
/// search bits the source withholds; the write bits stay the default.
mode_t CopiedFolderMode(mode_t source_permissions);

/// Copies one file. Returns false, after recording why in `failures`, when
/// the file was not copied completely. Copying a file onto itself does
/// nothing and returns false.
bool CopyOneFile(const std::string& src, const std::string& dst, CopyFailures* failures);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_TREE_COPY_H_
