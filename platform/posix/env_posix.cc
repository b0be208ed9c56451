/*
 * Wraps the process environment, the working directory and the process and thread ids. Lookups
 * return std::nullopt or an empty string when nothing is found. Changes return a Status naming the
 * failing call with its errno.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/posix/sys_call.h"

extern char** environ;

namespace qx::platform {

namespace {

// A name must be non-null, non-empty and free of '=', because '=' separates name from value in an
// environment entry.
bool acceptableName(const char* name) {
  return name != nullptr && *name != '\0' && std::strchr(name, '=') == nullptr;
}

}  // namespace

std::optional<std::string> getEnv(const char* name) {
  if (name == nullptr) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status setEnv(const char* name, const char* value) {
  if (!acceptableName(name)) return SysError{"setenv", EINVAL};
  // A null value is stored as an empty one; the 1 overwrites an existing entry.
  if (::setenv(name, value != nullptr ? value : "", 1) != 0) return posix::fail("setenv");
  return {};
}

Status unsetEnv(const char* name) {
  if (!acceptableName(name)) return SysError{"unsetenv", EINVAL};
  if (::unsetenv(name) != 0) return posix::fail("unsetenv");
  return {};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  // A null environ yields an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Drops every entry named `name` and appends one NAME=value at the end: {"A=1","B=2","A=3"} with A
// and 9 gives {"B=2","A=9"}. Matching on the prefix with '=' keeps "AB=1" when the name is A.
std::vector<std::string> withEnvValue(std::vector<std::string> env, const std::string& name,
                                      const std::string& value) {
  const std::string prefix = name + "=";
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (std::string& e : env) {
    if (e.compare(0, prefix.size(), prefix) != 0) out.push_back(std::move(e));
  }
  out.push_back(prefix + value);
  return out;
}

std::string currentDir() {
  // getcwd with a null buffer allocates exactly what the path needs.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::string();
  std::string result(cwd);
  // The buffer getcwd allocated is the caller's to free.
  std::free(cwd);
  return result;
}

Status changeDir(const char* path) {
  if (path == nullptr) return SysError{"chdir", EFAULT};
  if (::chdir(path) != 0) return posix::fail("chdir");
  return {};
}

long processId() { return static_cast<long>(::getpid()); }

// The kernel's id of the calling thread, read through the raw gettid system call.
long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace qx::platform
