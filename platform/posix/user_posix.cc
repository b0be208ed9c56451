#include "platform/user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qx::platform {

bool lookupUser(const std::string& name, UserAccount* out, int* error_code) {
  *error_code = 0;
  if (name.empty()) return false;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  struct passwd pw;
  struct passwd* found = nullptr;
  // The buffer need is not known in advance; grow it a bounded number of times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      *error_code = rc;
      return false;
    }
    break;
  }
  if (found == nullptr) return false;

  out->name = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->home = pw.pw_dir ? pw.pw_dir : "";
  out->shell = pw.pw_shell ? pw.pw_shell : "";
  out->groups.clear();

  int count = 32;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    int want = count;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &want) >= 0) {
      groups.resize(static_cast<std::size_t>(want));
      for (gid_t g : groups) out->groups.push_back(g);
      return true;
    }
    // want now holds the number needed (glibc); grow at least twofold.
    count = want > count ? want : count * 2;
  }
  *error_code = ENOMEM;
  return false;
}

std::uint32_t effectiveUid() { return ::geteuid(); }

bool isEffectiveRoot() { return ::geteuid() == 0; }

std::string effectiveUserName() {
  uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return pw.pw_name;
  return std::to_string(uid);
}

std::string systemErrorText(int error_code) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = ::strerror_r(error_code, buf, sizeof buf);
  return text ? text : "";
}

int lastSystemError() { return errno; }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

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

}  // namespace qx::platform
