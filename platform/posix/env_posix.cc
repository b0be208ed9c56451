#include "platform/env.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qx::platform {

std::optional<std::string> getEnv(const char* name) {
  if (name == nullptr) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool setEnv(const char* name, const char* value) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) return false;
  return ::setenv(name, value ? value : "", 1) == 0;
}

bool unsetEnv(const char* name) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) return false;
  return ::unsetenv(name) == 0;
}

std::string currentDir() {
  // getcwd with a null buffer allocates exactly what the path needs.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::string();
  std::string result(cwd);
  std::free(cwd);
  return result;
}

bool changeDir(const char* path) { return path != nullptr && ::chdir(path) == 0; }

long processId() { return static_cast<long>(::getpid()); }

int setReceiveTimeout(int socket, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
  return 0;
}

int setSendTimeout(int socket, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
  return 0;
}

}  // namespace qx::platform
