// What a file tree holds, down to the content of every file, for checking
// that a command left a tree alone or changed only one part of it. Works on
// trees whose paths are longer than the system's path limit.
#ifndef QUILLMARK_TESTS_SUPPORT_TREE_STATE_H_
#define QUILLMARK_TESTS_SUPPORT_TREE_STATE_H_

#include <map>
#include <string>
#include <vector>

namespace testing_support {

/// Path below the root ("/"-separated) -> what is there: "folder",
/// "file <size> <content hash>", "link -> <target>" (never followed) or
/// "special".
using TreeState = std::map<std::string, std::string>;

TreeState ReadTreeState(const std::string& root);

/// Every difference between `before` and `after` that is not at or below
/// the relative path `allowed`, one readable line each.
std::vector<std::string> ChangesOutside(const TreeState& before, const TreeState& after,
                                        const std::string& allowed);

/// Creates the chain of folders `folders` below the existing folder `base`
/// (one name each, no "/"), however long the whole path gets, and writes
/// `content` into `file` at the bottom (no file when `file` is empty).
void WriteFileAtDepth(const std::string& base, const std::vector<std::string>& folders,
                      const std::string& file, const std::string& content);

/// Removes `path` and everything below it, whatever the length of the paths
/// inside, making folders accessible first.
void RemoveTreeOfAnyDepth(const std::string& path);

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_TREE_STATE_H_
