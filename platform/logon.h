#pragma once
// Password logon of a local user through PAM, and the PAM session of a
// logged-on build.
//
// logonUser: pam_authenticate, then pam_acct_mgmt (expired or locked
// accounts are refused). The conversation answers the password prompt from
// the request; nothing is read from a terminal. PAM's own delay after a
// failure is switched off: the caller makes every refusal take the same
// time, which PAM's randomised delay would not.
//
// LogonSession: pam_setcred and pam_open_session for one build, closed (and
// the credentials deleted) when the object is closed or goes away. Session
// modules act on the calling process (pam_limits sets its limits), so the
// caller is a process of its own that then starts the build's worker; PAM
// is not safe in a forked copy of a multithreaded program.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qx::platform {

// The PAM service: ZEB_PAM_SERVICE, default "zebserver"; when no file of that
// name exists in /etc/pam.d, PAM's "other" service.
std::string pamServiceName();

// PAM_TTY of every logon and session: no terminal is involved, so it is a
// name that is no device (as remote-login services use), by which pam_time
// and pam_access rules can name these logons. pam_securetty, which checks
// only root, finds it in no list of secure terminals.
inline constexpr char kLogonTty[] = "zebserver";

// Where a logon comes from, for PAM's items.
struct LogonOrigin {
  std::string remote_host;  // PAM_RHOST: the client's address
  std::string remote_user;  // PAM_RUSER: the name the client gave
};

struct LogonOutcome {
  bool ok = false;
  int code = 0;           // the PAM result of the failing step (0 on success)
  std::string step;       // "pam_start", "pam_authenticate", "pam_acct_mgmt", ...
  std::string text;       // pam_strerror of `code`
};

// Authenticates `user` with `password` under the service `service`.
LogonOutcome logonUser(const std::string& service, const std::string& user,
                       const std::string& password, const LogonOrigin& origin = {});

class LogonSession {
 public:
  LogonSession() = default;
  ~LogonSession();
  LogonSession(LogonSession&& other) noexcept;
  LogonSession& operator=(LogonSession&& other) noexcept;
  LogonSession(const LogonSession&) = delete;
  LogonSession& operator=(const LogonSession&) = delete;

  // Starts PAM for `user` (whose primary group is `gid`), gives it the
  // items of `origin` and kLogonTty, takes the user's groups (initgroups,
  // so pam_setcred can add to them), establishes the credentials and opens
  // the session. Only for a process running as root; its groups change.
  static Result<LogonSession, LogonOutcome> open(const std::string& service,
                                                 const std::string& user, std::uint32_t gid,
                                                 const LogonOrigin& origin);

  bool isOpen() const { return handle_ != nullptr; }
  // PAM's environment once the session is open (pam_env and the session
  // modules): "NAME=value" entries.
  const std::vector<std::string>& environment() const { return environment_; }
  // The supplementary groups once the credentials are established.
  const std::vector<std::uint32_t>& groups() const { return groups_; }

  // pam_close_session, pam_setcred(PAM_DELETE_CRED), pam_end. The outcome of
  // the first step that failed; ok when all did or nothing was open.
  LogonOutcome close();

 private:
  void* handle_ = nullptr;  // pam_handle_t
  std::vector<std::string> environment_;
  std::vector<std::uint32_t> groups_;
};

}  // namespace qx::platform
