#pragma once
// Local user accounts and the process's own identity: one passwd lookup
// (getpwnam_r / getpwuid_r, then getgrouplist) behind every question the
// programs ask about a user. Plain values; nothing here keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qx::platform {

// One account of the passwd database with its supplementary groups.
struct UserAccount {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
  std::string shell;
  std::vector<std::uint32_t> groups;  // getgrouplist: the primary group included
};

// Looks `name` up with its groups. An unknown name fails as "getpwnam_r"
// with ENOENT.
Result<UserAccount> lookupUser(const std::string& name);

// The name of the user `uid`, or nothing when it has no passwd entry.
std::optional<std::string> userName(std::uint32_t uid);

// The home directory of the real user; empty when the user has no entry.
std::string homeDirectory();

// The real and the effective user id of the process, and whether the
// effective one is 0 (the administrator).
std::uint32_t realUserId();
std::uint32_t effectiveUid();
bool isEffectiveRoot();

// The name of the account the process runs as (effective uid), or the uid in
// decimal when it has no passwd entry.
std::string effectiveUserName();

}  // namespace qx::platform
