/*
 * Answers questions about user accounts from the passwd database. lookupUser, userName,
 * homeDirectory and effectiveUserName all go through passwdEntry, which runs a bound getpwnam_r or
 * getpwuid_r call in a growing buffer and copies the result into a UserAccount. lookupUser then
 * fills in the groups with getgrouplist, retrying with a larger array when needed. Nothing is
 * cached, so every call repeats the lookup.
 */
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>

#include "platform/user.h"

namespace qx::platform {

namespace {

// The one passwd lookup: `lookup` is getpwnam_r or getpwuid_r bound to its
// key. The buffer need is not known in advance; it grows on ERANGE a bounded
// number of times. A missing entry fails with ENOENT.
using PasswdCall = std::function<int(passwd*, char*, std::size_t, passwd**)>;

Result<UserAccount> passwdEntry(const char* call, const PasswdCall& lookup) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, so the buffer then starts at 4096 bytes.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ERANGE;
  // rc starts as ERANGE so the first attempt always runs. From 4096 bytes, the eighth try uses
  // 524288; an ERANGE still left after that is returned as the error.
  for (int attempt = 0; attempt < 8 && rc == ERANGE; ++attempt) {
    if (attempt > 0) buf.resize(buf.size() * 2);
    rc = lookup(&pw, buf.data(), buf.size(), &found);
  }
  if (rc != 0) return SysError{call, rc};
  // A missing entry returns 0 with `found` null; mapping it to ENOENT gives callers one failure
  // form.
  if (found == nullptr || pw.pw_name == nullptr) return SysError{call, ENOENT};
  UserAccount account;
  account.name = pw.pw_name;
  account.uid = pw.pw_uid;
  account.gid = pw.pw_gid;
  account.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  account.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  return account;
}

Result<UserAccount> entryOfUid(uid_t uid) {
  return passwdEntry("getpwuid_r", [uid](passwd* pw, char* buf, std::size_t size, passwd** found) {
    return ::getpwuid_r(uid, pw, buf, size, found);
  });
}

}  // namespace

Result<UserAccount> lookupUser(const std::string& name) {
  // An empty name is rejected before the lookup but fails the same way as an unknown name.
  if (name.empty()) return SysError{"getpwnam_r", ENOENT};
  Result<UserAccount> account =
      passwdEntry("getpwnam_r", [&name](passwd* pw, char* buf, std::size_t size, passwd** found) {
        return ::getpwnam_r(name.c_str(), pw, buf, size, found);
      });
  if (!account.ok()) return account;

  int count = 32;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    int want = count;
    // getgrouplist returns -1 when the array is too small; `want` is passed in as the array's
    // capacity.
    if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &want) >= 0) {
      groups.resize(static_cast<std::size_t>(want));
      account->groups.assign(groups.begin(), groups.end());
      return account;
    }
    // want now holds the number needed (glibc); grow at least twofold.
    count = want > count ? want : count * 2;
  }
  return SysError{"getgrouplist", ENOMEM};
}

std::optional<std::string> userName(std::uint32_t uid) {
  Result<UserAccount> account = entryOfUid(static_cast<uid_t>(uid));
  if (!account.ok()) return std::nullopt;
  return account->name;
}

std::string homeDirectory() {
  Result<UserAccount> account = entryOfUid(::getuid());
  // This uses the real uid, not the effective one; if it has no entry, the result is an empty
  // string.
  return account.ok() ? account->home : std::string();
}

std::uint32_t realUserId() { return ::getuid(); }

std::uint32_t effectiveUid() { return ::geteuid(); }

bool isEffectiveRoot() { return ::geteuid() == 0; }

std::string effectiveUserName() {
  uid_t uid = ::geteuid();
  Result<UserAccount> account = entryOfUid(uid);
  // A uid without an entry yields its decimal text, for example "1000".
  return account.ok() ? account->name : std::to_string(uid);
}

}  // namespace qx::platform
