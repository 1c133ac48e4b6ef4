#include "core/copy_attributes.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quillmark {

namespace {

template <typename T>
bool Has(const std::vector<T>& values, T value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

mode_t OwnerOnly(CopyKind kind) { return kind == CopyKind::kFile ? 0600 : 0700; }

// Sets the mode of a copy this program made, so owns. A file system that
// refuses even its owner (vfat, exFAT) gives modes by its mount options
// alone, as it did when the copy was made: there is nothing to set.
int SetMode(int fd, mode_t mode) {
  if (fchmod(fd, mode) == 0 || errno == EPERM) return 0;
  return errno;
}

// The entries of an access ACL that stand for the mode's classes.
struct ClassEntries {
  acl_entry_t owner = nullptr, group = nullptr, mask = nullptr, other = nullptr;
  std::vector<acl_entry_t> named;  // named users and groups

  explicit ClassEntries(acl_t acl) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      if (acl_get_tag_type(entry, &tag) != 0) continue;
      switch (tag) {
        case ACL_USER_OBJ:
          owner = entry;
          break;
        case ACL_GROUP_OBJ:
          group = entry;
          break;
        case ACL_MASK:
          mask = entry;
          break;
        case ACL_OTHER:
          other = entry;
          break;
        default:
          named.push_back(entry);
      }
    }
  }

  bool Complete() const { return owner && group && other; }
  // What the mode shows: with a mask, the mask stands in the group bits.
  acl_entry_t GroupClass() const { return mask ? mask : group; }
  mode_t Mode() const {
    return AclEntryBits(owner) << 6 | AclEntryBits(GroupClass()) << 3 | AclEntryBits(other);
  }
  // Where the ACL cannot be kept, the mode can only tell the owner, the
  // group and others apart, not the people the ACL names: group and others
  // get what every one of its entries grants, so that nobody gets more.
  mode_t ModeWithoutEntries() const {
    const mode_t limit = mask ? AclEntryBits(mask) : 07;
    mode_t least = AclEntryBits(other) & AclEntryBits(group) & limit;
    for (acl_entry_t entry : named) least &= AclEntryBits(entry) & limit;
    return AclEntryBits(owner) << 6 | least << 3 | least;
  }
};

}  // namespace

mode_t AclEntryBits(acl_entry_t entry) {
  acl_permset_t permset;
  if (acl_get_permset(entry, &permset) != 0) return 0;
  return (acl_get_perm(permset, ACL_READ) == 1 ? 4 : 0) |
         (acl_get_perm(permset, ACL_WRITE) == 1 ? 2 : 0) |
         (acl_get_perm(permset, ACL_EXECUTE) == 1 ? 1 : 0);
}

int SetAclEntryBits(acl_entry_t entry, mode_t bits) {
  acl_permset_t permset;
  if (acl_get_permset(entry, &permset) != 0 || acl_clear_perms(permset) != 0) return errno;
  for (const auto& [bit, perm] :
       {std::pair<mode_t, acl_perm_t>{4, ACL_READ}, {2, ACL_WRITE}, {1, ACL_EXECUTE}}) {
    if ((bits & bit) != 0 && acl_add_perm(permset, perm) != 0) return errno;
  }
  return acl_set_permset(entry, permset) == 0 ? 0 : errno;
}

mode_t CurrentUmask() {
  std::string status;
  if (const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      status.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
  }
  const size_t at = status.find("\nUmask:");
  if (at != std::string::npos) {
    return static_cast<mode_t>(std::strtoul(&status[at + 7], nullptr, 8));
  }
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

mode_t CopiedFileMode(mode_t source_permissions) { return (0666 & source_permissions) | 0600; }

mode_t CopiedFolderMode(mode_t source_permissions) {
  return (0777 & (source_permissions | 0222)) | 0700;
}

mode_t CopiedMode(CopyKind kind, mode_t source_permissions) {
  return kind == CopyKind::kFile ? CopiedFileMode(source_permissions)
                                 : CopiedFolderMode(source_permissions);
}

mode_t AccessKeeper::Umask() {
  if (!umask_read_) {
    umask_ = CurrentUmask();
    umask_read_ = true;
  }
  return umask_;
}

bool AccessKeeper::HasAccessAcl(const CopySource& source) {
  if (Has(without_acls_, source.device)) return false;
  if (fgetxattr(source.fd, "system.posix_acl_access", nullptr, 0) >= 0) return true;
  if (errno == ENODATA) return false;
  if (errno == EOPNOTSUPP) {
    without_acls_.push_back(source.device);
    return false;
  }
  // Not known: Settle reads the ACL, and a failure keeps the copy closed.
  return true;
}

mode_t AccessKeeper::FinalMode(CopyKind kind, mode_t source_mode, bool group_kept) {
  mode_t mode = CopiedMode(kind, source_mode) & ~Umask();
  // Another group than the source's gets no more than the source gives
  // everyone.
  if (!group_kept) mode &= ~((~source_mode & 07) << 3);
  return mode;
}

AccessPlan AccessKeeper::Plan(const CopySource& source, CopyKind kind, const OpenFolder* into) {
  AccessPlan plan{kind, OwnerOnly(kind)};
  if (!egid_read_) {
    egid_ = getegid();
    egid_read_ = true;
  }
  plan.has_acl = HasAccessAcl(source);
  // A new entry takes its folder's group where the folder hands it down,
  // else the user's (or, on a file system mounted to give the folder's
  // group always, the folder's: where the two differ it is not known).
  const bool group_known = into && (into->hands_down_group() || into->group() == egid_);
  plan.group_kept = group_known && into->group() == source.group;
  plan.settle = plan.has_acl || (!plan.group_kept && !Has(refused_, source.group));
  if (plan.has_acl) return plan;
  if (plan.settle) {
    // A mode that gives the group no more than everyone may stand whatever
    // the group: only the group is settled.
    const mode_t mode = FinalMode(kind, source.mode, /*group_kept=*/true);
    plan.set_mode = ((mode >> 3) & ~mode & 07) != 0;
    if (plan.set_mode) return plan;
  }
  // The file-creation mask applies when the copy is made.
  plan.create_mode = plan.group_kept || plan.settle
                         ? CopiedMode(kind, source.mode)
                         : FinalMode(kind, source.mode, /*group_kept=*/false);
  return plan;
}

int AccessKeeper::Settle(const CopySource& source, AccessPlan* plan, int copy_fd) {
  if (!plan->group_kept && !Has(refused_, source.group)) {
    if (fchown(copy_fd, static_cast<uid_t>(-1), source.group) == 0) {
      plan->group_kept = true;
    } else if (errno == EPERM || errno == EINVAL) {
      // Not one of the user's groups (EINVAL: not one this system knows).
      refused_.push_back(source.group);
    } else {
      return errno;
    }
  }
  if (plan->has_acl) return SettleAcl(source, *plan, copy_fd);
  if (!plan->set_mode) return 0;
  return SetMode(copy_fd, FinalMode(plan->kind, source.mode, plan->group_kept));
}

int AccessKeeper::SettleAcl(const CopySource& source, const AccessPlan& plan, int copy_fd) {
  acl_t acl = acl_get_fd(source.fd);
  if (acl == nullptr) return errno;
  ClassEntries entries(acl);
  if (!entries.Complete()) {
    acl_free(acl);
    return EINVAL;
  }
  // The classes follow the rules of a copy without ACL, except that no
  // write is added that the source's entries do not give: under the mask,
  // a named entry would get it too.
  const mode_t source_mode = entries.Mode();
  const mode_t others = AclEntryBits(entries.other);
  const mode_t mode =
      FinalMode(plan.kind, source_mode, /*group_kept=*/true) & (source_mode | OwnerOnly(plan.kind));
  SetAclEntryBits(entries.owner, mode >> 6);
  SetAclEntryBits(entries.GroupClass(), (mode >> 3) & 07);
  SetAclEntryBits(entries.other, mode & 07);
  if (!plan.group_kept) {
    SetAclEntryBits(entries.group, AclEntryBits(entries.group) & others);
  }
  int error = 0;
  if (acl_set_fd(copy_fd, acl) != 0) {
    error = errno;
    if (error == EOPNOTSUPP) {
      error = SetMode(copy_fd, entries.ModeWithoutEntries());
    }
  }
  acl_free(acl);
  return error;
}

int KeepFolderAccess(const std::string& source, OpenFolder* copy) {
  // What the folder it was made in hands down (a default list naming the
  // web server, or one that closes it to others) is not the site's: the
  // folder starts from its mode alone, and hands down nothing.
  const std::string self = "/proc/self/fd/" + std::to_string(copy->fd());
  if (acl_delete_def_file(self.c_str()) != 0 && errno != EOPNOTSUPP) return errno;
  struct stat st;
  if (fstat(copy->fd(), &st) != 0) return errno;
  if (acl_t own = acl_from_mode(st.st_mode)) {
    const int set = acl_set_fd(copy->fd(), own);
    const int error = errno;
    acl_free(own);
    if (set != 0 && error != EOPNOTSUPP) return error;
  }
  OpenFolder site;
  if (!site.Open(nullptr, source)) return 0;
  const CopySource from{site.fd(), site.device(), site.permissions(), site.group()};
  AccessKeeper keeper;
  AccessPlan plan = keeper.Plan(from, CopyKind::kFolder, nullptr);
  plan.set_mode = true;  // it was made for its owner alone
  const int error = keeper.Settle(from, &plan, copy->fd());
  return error != 0 ? error : copy->Refresh() ? 0 : errno;
}

}  // namespace quillmark
