#pragma once
// The process environment of this platform: environment variables, the
// current directory, the process id and a socket's wait limits. All of it is
// process-wide; callers that change it (the build worker) own the process.

#include <optional>
#include <string>

namespace qx::platform {

// The value of variable `name`, or nothing when it is not set.
std::optional<std::string> getEnv(const char* name);

// Sets `name` to `value` (replacing a former value). Returns false when the
// variable cannot be set (an empty name or one holding '=').
bool setEnv(const char* name, const char* value);

// Removes `name` from the environment. Returns false when the name is not
// acceptable (empty or holding '=').
bool unsetEnv(const char* name);

// The current directory, or empty text when it cannot be read.
std::string currentDir();

// Makes `path` the current directory. Returns false on failure.
bool changeDir(const char* path);

// The id of this process.
long processId();

// Turns a receive wait limit on for a connected socket: a receive that waits
// longer than `seconds` fails as if the connection had broken. Returns 0, or
// the system error number.
int setReceiveTimeout(int socket, int seconds);

// Turns a send wait limit on for a connected socket: a send that can pass
// no byte at all for `seconds` fails. Returns 0, or the system error number.
int setSendTimeout(int socket, int seconds);

}  // namespace qx::platform
