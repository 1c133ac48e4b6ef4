// A file system that clones files (XFS with reflink), made in an image file
// and mounted on a loop device for as long as a ReflinkMount lives, for the
// copy's clone tests and benchmark. It needs root and xfsprogs; without
// them it says why there is none.
#ifndef QUILLMARK_TESTS_SUPPORT_REFLINK_MOUNT_H_
#define QUILLMARK_TESTS_SUPPORT_REFLINK_MOUNT_H_

#include <cstdint>
#include <string>

namespace testing_support {

class ReflinkMount {
 public:
  /// Makes `folder`/xfs.img, `size` bytes and sparse (XFS wants at least
  /// 300 MB), and mounts it on `folder`/xfs.
  ReflinkMount(const std::string& folder, uint64_t size);
  /// Unmounts the file system and removes the image and the mount point.
  ~ReflinkMount();
  ReflinkMount(const ReflinkMount&) = delete;
  ReflinkMount& operator=(const ReflinkMount&) = delete;

  /// Where it is mounted; empty when it could not be made.
  const std::string& path() const { return path_; }
  /// Why it could not be made.
  const std::string& why_not() const { return why_not_; }

 private:
  std::string image_, mount_point_, path_, why_not_;
};

}  // namespace testing_support

#endif  // QUILLMARK_TESTS_SUPPORT_REFLINK_MOUNT_H_
