#pragma once

// Giving one user read and execute permission on a file through its POSIX
// access list alone, as `setfacl -m u:USER:rx` does, and acting as that user.

#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace hestrovane::support {

/// The user and group that the access-list cases act as.
inline constexpr uid_t kNobodyUser = 65534;
inline constexpr gid_t kNobodyGroup = 65534;

/// Adds an entry granting `user` read and execute to the access list of
/// `path`, beside the entries that its mode bits stand for; 0 or the errno
/// value (EOPNOTSUPP where the filesystem keeps no access lists).
inline int GrantReadAndExecute(const std::string& path, uid_t user) {
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0) return errno;
  const auto bits = [&st](int shift) { return static_cast<uint16_t>((st.st_mode >> shift) & 7); };
  constexpr uint16_t kReadExecute = ACL_READ | ACL_EXECUTE;
  constexpr uint32_t kNoId = static_cast<uint32_t>(ACL_UNDEFINED_ID);
  // The kernel's layout: a version, then the entries in the order of their
  // tags; the mask bounds every entry of the group class.
  struct {
    posix_acl_xattr_header header;
    posix_acl_xattr_entry entries[5];
  } list{{POSIX_ACL_XATTR_VERSION},
         {{ACL_USER_OBJ, bits(6), kNoId},
          {ACL_USER, kReadExecute, user},
          {ACL_GROUP_OBJ, bits(3), kNoId},
          {ACL_MASK, static_cast<uint16_t>(bits(3) | kReadExecute), kNoId},
          {ACL_OTHER, bits(0), kNoId}}};
  if (setxattr(path.c_str(), "system.posix_acl_access", &list, sizeof list, 0) != 0) return errno;
  return 0;
}

/// Becomes `user` in group `group` with no supplementary groups, for good;
/// 0 or the errno value. For a child process only.
inline int BecomeUser(uid_t user, gid_t group) {
  if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0) return errno;
  return 0;
}

}  // namespace hestrovane::support
