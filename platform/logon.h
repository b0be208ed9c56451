#pragma once
// Password logon of a local user through PAM: pam_authenticate, then
// pam_acct_mgmt (expired or locked accounts are refused). The conversation
// answers the password prompt from the request; nothing is read from a
// terminal. Blocks the calling thread for as long as the PAM stack takes
// (pam_unix delays failures on purpose).

#include <string>

namespace qx::platform {

// The PAM service: ZEB_PAM_SERVICE, default "zebserver"; when no file of that
// name exists in /etc/pam.d, PAM's "other" service.
std::string pamServiceName();

struct LogonOutcome {
  bool ok = false;
  int code = 0;           // the PAM result of the failing step (0 on success)
  std::string step;       // "pam_start", "pam_authenticate" or "pam_acct_mgmt"
  std::string text;       // pam_strerror of `code`
};

// Authenticates `user` with `password` under the service `service`.
LogonOutcome logonUser(const std::string& service, const std::string& user,
                       const std::string& password);

}  // namespace qx::platform
