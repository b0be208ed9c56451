#pragma once
// The process environment: environment variables, the current directory and
// the ids of the process and of the calling thread. All of it is
// process-wide; callers that change it (the build worker) own the process.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qx::platform {

// The value of variable `name`, or nothing when it is not set.
std::optional<std::string> getEnv(const char* name);

// Sets `name` to `value` (replacing a former value). An empty name or one
// holding '=' fails as "setenv" with EINVAL.
Status setEnv(const char* name, const char* value);

// Removes `name` from the environment; the same names fail as in setEnv.
Status unsetEnv(const char* name);

// The environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();
// Returns `env` with NAME=value in place of every former NAME entry
// (appended when there was none).
std::vector<std::string> withEnvValue(std::vector<std::string> env, const std::string& name,
                                      const std::string& value);

// The current directory, or empty text when it cannot be read.
std::string currentDir();

// Makes `path` the current directory.
Status changeDir(const char* path);

// The id of this process, and of the calling thread.
long processId();
long threadId();

}  // namespace qx::platform
