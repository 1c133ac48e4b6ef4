// A scoped temporary folder and small helpers for building file trees in
// tests.
#ifndef QUILLMARK_TESTS_SUPPORT_TEMP_FOLDER_H_
#define QUILLMARK_TESTS_SUPPORT_TEMP_FOLDER_H_

#include <string>
#include <vector>

namespace testing_support {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + relative
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

/// Creates `path` with `content`, making missing parent folders.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
void MakeFolders(const std::string& path);
void MakeLink(const std::string& target, const std::string& link);
bool Exists(const std::string& path);         // without following a final link
bool IsFolder(const std::string& path);       // following links
bool IsRegularFile(const std::string& path);  // not following links
bool IsLink(const std::string& path);
/// Every path below `root` (files, folders, links), sorted, "/"-separated,
/// folders with a trailing "/". Links are listed, never followed.
std::vector<std::string> ListTree(const std::string& root);
/// Removes `path` and everything below it, making folders writable first.
void RemoveTree(const std::string& path);
/// The entries of the access ACL (and default ACL) of `path` as getfacl
/// prints them, numeric, without the name, owner and group.
std::string Acl(const std::string& path);

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_TEMP_FOLDER_H_
