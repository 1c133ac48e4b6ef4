/*
 * Builds the file system with shell commands and keeps the outcome in two strings. The constructor
 * sets either path_ or why_not_, and the destructor unmounts only when path_ was set.
 */
#include "tests/support/reflink_mount.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

ReflinkMount::ReflinkMount(const std::string& folder, uint64_t size)
    : image_(folder + "/xfs.img"), mount_point_(folder + "/xfs") {
  if (geteuid() != 0) {
    why_not_ = "mounting a file system needs root";
    return;
  }
  if (system("command -v mkfs.xfs >/dev/null 2>&1") != 0) {
    why_not_ = "mkfs.xfs (xfsprogs) is not installed";
    return;
  }
  const std::string commands = "truncate -s " + std::to_string(size) + " '" + image_ +
                               "' && mkfs.xfs -q -m reflink=1 '" + image_ + "' && mount -o loop '" +
                               image_ + "' '" + mount_point_ + "'";
  if (mkdir(mount_point_.c_str(), 0755) != 0 || system(commands.c_str()) != 0) {
    why_not_ = "cannot make and mount an XFS image with reflink here";
    return;
  }
  path_ = mount_point_;
}

ReflinkMount::~ReflinkMount() {
  // MNT_DETACH takes the mount off its folder at once, even while files on it are open, so that
  // rmdir below meets the plain empty folder.
  if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
  unlink(image_.c_str());
  rmdir(mount_point_.c_str());
}

}  // namespace testing_support
