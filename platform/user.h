#pragma once
// Local user accounts, the process's own identity and the environment block
// of a worker: what the dispatcher needs to log users on and to
// start workers as them. Plain values; nothing here keeps state.

#include <cstdint>
#include <string>
#include <vector>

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

// Looks `name` up (getpwnam_r, getgrouplist). False when there is no such
// account or the lookup failed; *error_code then holds errno (0 for "no such
// user").
bool lookupUser(const std::string& name, UserAccount* out, int* error_code);

// The process's effective user id, and whether it is 0 (the administrator).
std::uint32_t effectiveUid();
bool isEffectiveRoot();

// The name of the account the process runs as (effective uid), or the uid in
// decimal when it has no passwd entry.
std::string effectiveUserName();

// strerror text of an errno value.
std::string systemErrorText(int error_code);

// errno of the last failed call of this thread.
int lastSystemError();

// The environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();
// Returns `env` with NAME=value in place of every former NAME entry
// (appended when there was none).
std::vector<std::string> withEnvValue(std::vector<std::string> env, const std::string& name,
                                      const std::string& value);

}  // namespace qx::platform
