// Copying the site into the output folder.
#ifndef QUILLMARK_CORE_TREE_COPY_H_
#define QUILLMARK_CORE_TREE_COPY_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_reader.h"

namespace quillmark {

/// Size of the one buffer a file is streamed through when the kernel cannot
/// copy it by itself.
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

/// Files the copy does not make, by their paths below the copied folder:
/// checked files, which would only be deleted from the copy again. Such a
/// file is still looked at, so that the copy reports it as it would report
/// it when copying: one the user may not read, or one whose place in the
/// copy something else took meanwhile, is a failure; only when all is well
/// is it left out.
class FilesToLeaveOut {
 public:
  /// `paths` must outlive this.
  explicit FilesToLeaveOut(const std::vector<std::string>& paths);

  bool Listed(std::string_view path) const { return Find(path) != kNone; }
  /// May be called from several threads at once, for different paths.
  void MarkLeftOut(std::string_view path);
  /// The files that were left out, in the order of `paths`.
  std::vector<std::string_view> LeftOut() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  /// The position in `paths_` of the first path equal to `path`, or kNone.
  uint32_t Find(std::string_view path) const;

  const std::vector<std::string>& paths_;
  // An open-addressed table of positions in `paths_` (kNone where empty), a
  // power of two at least twice as long: one allocation however many paths.
  std::vector<uint32_t> slots_;
  std::vector<uint32_t> first_;    // per path, the position of the first equal one
  std::vector<uint8_t> left_out_;  // per position, whether it was left out
};

/// Called with each folder the copy makes, open, its source folder, open,
/// and its path below the copied folder ("a/b"), before anything goes into
/// it. `through_link` is false when the source folder was opened by its own
/// name in its parent source folder, never through a link: its real place
/// is then its parent's and its name. Called on the thread that called the
/// copy. Returns 0, or the system's reason why the folder could not be
/// given what it needs; that counts as a failure of the copy.
using FolderMadeFunction = std::function<int(int source_fd, int folder_fd,
                                             const std::string& relative_path, bool through_link)>;

/// Called with each file the copy makes, before any byte is in it: the
/// folder its source was found in and its name there, the source as
/// opened and the copy. `through_link` is false when the source was opened
/// as the file of that name in that folder itself, never through a link.
/// May be called from several threads at once. Returns 0, or the system's
/// reason why the copy could not be given what it needs; that counts as a
/// failure of the copy.
using FileMadeFunction = std::function<int(int source_folder_fd, const std::string& name,
                                           int source_fd, int copy_fd, bool through_link)>;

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
/// mask and less what their source's permission bits withhold, always with
/// read and write for their owner; folders as CopiedFolderMode says. Each
/// copy keeps its source's group where the user may give it, and its access
/// ACL (see AccessKeeper). The kernel copies the bytes: by cloning them
/// where the file system can, else inside the kernel, else through one
/// kCopyBlockSize buffer, leaving a sparse file's holes as holes. `pump` is
/// called before each entry, on the caller's thread, which also reads the
/// site's folders and makes the copy's; the files are copied on a few
/// threads of the copy's own beside it, and all are copied when this
/// returns. The first failure kept is the first in walk order, whichever
/// thread met it first.
void CopyFolderTree(const std::string& src, const std::string& dst, const PumpEventsFunction& pump,
                    CopyFailures* failures);

/// The same, into the folder `dst` that the caller has open (`dst_path` is
/// its path, for messages), so that the copy goes into exactly that folder.
/// Files listed in `leave_out` (if given) are not made; `folder_made` (if
/// given) is called with every folder made, `file_made` (if given) with
/// every file.
void CopyFolderTree(const std::string& src, const OpenFolder& dst, const std::string& dst_path,
                    const PumpEventsFunction& pump, CopyFailures* failures,
                    FilesToLeaveOut* leave_out = nullptr,
                    const FolderMadeFunction* folder_made = nullptr,
                    const FileMadeFunction* file_made = nullptr);

/// The same, from the folder `src` that the caller has open (`src_path` is
/// its path, for messages), so that exactly that folder is copied, whatever
/// takes its name meanwhile.
void CopyFolderTree(OpenFolder src, const std::string& src_path, const OpenFolder& dst,
                    const std::string& dst_path, const PumpEventsFunction& pump,
                    CopyFailures* failures, FilesToLeaveOut* leave_out = nullptr,
                    const FolderMadeFunction* folder_made = nullptr,
                    const FileMadeFunction* file_made = nullptr);

/// Copies the file `relative_path` ("/"-separated) of the folder `src` to
/// the same place below the open folder `dst` (`dst_path` is its path, for
/// messages), whose folders on the way must exist. Links on the source side
/// are followed, as the tree copy follows them; none on the copy's side.
/// `file_made` (if given) is called as the tree copy calls it. Returns
/// false, after recording why in `failures`, when it was not copied.
bool CopyFileBelow(const std::string& src, const OpenFolder& dst, const std::string& dst_path,
                   const std::string& relative_path, CopyFailures* failures,
                   const FileMadeFunction* file_made = nullptr);

/// Copies one file. Returns false, after recording why in `failures`, when
/// the file was not copied completely. Copying a file onto itself does
/// nothing and returns false.
bool CopyOneFile(const std::string& src, const std::string& dst, CopyFailures* failures);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_TREE_COPY_H_
