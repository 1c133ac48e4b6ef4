// What a copy keeps of its source's access besides the permission bits: the
// owning group and the access ACL. Nobody may get more access to a copy
// than to its source, not even for the moment between making the copy and
// settling its group.
#ifndef QUILLMARK_CORE_COPY_ATTRIBUTES_H_
#define QUILLMARK_CORE_COPY_ATTRIBUTES_H_

#include <sys/acl.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/folder_reader.h"

namespace quillmark {

/// The file-creation mask, read without changing it (umask() would, for a
/// moment, for every thread of the program too).
mode_t CurrentUmask();

/// The read, write and search bits (4, 2, 1) of one ACL entry.
mode_t AclEntryBits(acl_entry_t entry);

/// Gives one ACL entry exactly the read, write and search bits of `bits`.
/// Returns 0, or the system's reason for a failure.
int SetAclEntryBits(acl_entry_t entry, mode_t bits);

enum class CopyKind { kFile, kFolder };

/// The mode, before the file-creation mask, of a file made as the copy of a
/// file with `source_permissions`: the default 0666 without what the source
/// withholds; its owner (who made it) may always read and write it.
mode_t CopiedFileMode(mode_t source_permissions);

/// The mode, before the file-creation mask, of a folder made as the copy of
/// a folder with `source_permissions`: the default 0777 without the read and
/// search bits the source withholds from group and others; the write bits
/// stay the default, and the owner (who made it) may always use it.
mode_t CopiedFolderMode(mode_t source_permissions);

/// CopiedFileMode or CopiedFolderMode, as `kind` says.
mode_t CopiedMode(CopyKind kind, mode_t source_permissions);

/// The source of a copy, open.
struct CopySource {
  int fd;
  dev_t device;
  mode_t mode;  // permission bits; with an access ACL the group bits are its mask
  gid_t group;
};

/// How one copy is to be made and settled; from AccessKeeper::Plan.
struct AccessPlan {
  CopyKind kind;
  mode_t create_mode;     // to make the copy with
  bool settle = false;    // Settle gives it its group and access
  bool set_mode = false;  // made for its owner only: Settle gives it its final mode
  bool has_acl = false;
  bool group_kept = false;  // the copy has (or was given) its source's group
};

/// Gives the copies of one copy run their sources' group and access ACL,
/// remembering what the file systems and the user's groups refused, so that
/// each entry costs as few system calls as it can: an entry without an ACL
/// whose new copy takes its source's group by itself costs one call (the
/// look for an ACL).
class AccessKeeper {
 public:
  /// Looks at the source before its copy is made in `into` (null: a folder
  /// whose group is not known). A copy is made with its final mode where it
  /// has no ACL and either takes its source's group when made or gives its
  /// group no more than everyone; otherwise it is made for its owner alone
  /// and Settle opens it as far as it may be.
  AccessPlan Plan(const CopySource& source, CopyKind kind, const OpenFolder* into);

  /// Gives the new copy open as `copy_fd` its source's group where the user
  /// may, the source's access ACL, and its final mode. Returns 0, or the
  /// system's reason why the copy stays closed to everyone but its owner.
  int Settle(const CopySource& source, AccessPlan* plan, int copy_fd);

  /// Takes `mask` for the file-creation mask instead of reading it.
  void KnowUmask(mode_t mask) {
    umask_ = mask;
    umask_read_ = true;
  }

 private:
  bool HasAccessAcl(const CopySource& source);
  mode_t FinalMode(CopyKind kind, mode_t source_mode, bool group_kept);
  int SettleAcl(const CopySource& source, const AccessPlan& plan, int copy_fd);
  mode_t Umask();

  std::vector<dev_t> without_acls_;  // devices whose file systems keep no ACL
  std::vector<gid_t> refused_;       // groups the user may not give
  mode_t umask_ = 0;
  bool umask_read_ = false;
  gid_t egid_ = 0;
  bool egid_read_ = false;
};

/// Makes the open folder `copy`, made for its owner alone, the copy of the
/// folder `source` in its group, ACL and mode. Returns 0 or the system's
/// reason; a source that cannot be opened leaves the copy as it is (the
/// copy of its contents reports it).
int KeepFolderAccess(const std::string& source, OpenFolder* copy);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_COPY_ATTRIBUTES_H_
