// Finding the PHP files of a site.
#ifndef QUILLMARK_CORE_DISCOVERY_H_
#define QUILLMARK_CORE_DISCOVERY_H_

#include <string>

#include "core/user_interface.h"

namespace quillmark {

/// The names that go into the file list.
inline constexpr char kPhpFileMask[] = "*.php*";

/// Appends to `list` the path below `root` of every file under `root` whose
/// name matches `mask`. A folder's own files come first, in directory-read
/// order, then each subfolder in turn, depth first. Hidden names are
/// included; links are followed, dangling ones skipped, and a folder already
/// on the current walk (a link cycle) is not entered again. Folders that
/// cannot be read contribute nothing.
void ListMatchingFiles(FileList& list, const std::string& root, const std::string& mask);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_DISCOVERY_H_
