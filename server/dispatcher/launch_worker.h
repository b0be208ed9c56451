#pragma once
// Logging a client's user on and starting the worker process that serves the
// build on the accepted connection.
//
// One LaunchContext per job, owned by the dispatcher from the accept until
// the worker has been reaped (or the job ended without one). It owns the
// accepted socket until the worker has been started, and the worker process
// afterwards. Window stations, desktops, profiles and drive mappings have no
// counterpart here: the context keeps only what exists.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/user.h"
#include "server/common/server_settings.h"

namespace qx {

class AuthPacket;

// Change-tracking values of one job; each field keeps at most the number of
// characters written beside it, the sizes the worker's command line and
// environment carry.
struct TrillInfo {
  std::string dbset;     // 64
  std::string user;      // 64
  std::string password;  // 64
  std::string web_url;   // 256
};

struct LaunchContext {
  platform::UniqueFd socket;        // the accepted connection
  std::string user;                 // worker user: the name without its domain
  bool logged_on = false;           // a user was logged on for this job
  platform::UserAccount account;    // the logged-on user's passwd entry
  std::optional<TrillInfo> trill;
  platform::Process process;        // the worker, once started
};

// Splits "DOMAIN\user" at its first backslash when that is not the first
// character; otherwise the whole name is the user and the domain is empty.
void splitDomainUser(const std::string& name, std::string* domain, std::string* user);

// Builds the job's TrillInfo from the request (nothing unless it carries both
// a database set and a TRILL user); missing password or URL count as empty.
std::optional<TrillInfo> trillFromRequest(const AuthPacket& auth);

// Logs the request's user on through PAM and looks the account up into
// `ctx`. 0 on success, 1 on failure (traced). The same as finishLogon of
// checkPassword.
int logonClient(const AuthPacket& auth, LaunchContext& ctx);

// The PAM conversation alone (blocks for as long as PAM takes, about 2
// seconds on a wrong password): touches no process-wide state of this
// program, so the dispatcher runs it on a thread of its own.
platform::LogonOutcome checkPassword(const AuthPacket& auth);

// The rest of the logon once PAM has answered `outcome`: the trace lines of
// a failure, the account lookup into `ctx`. 0 or 1 as logonClient.
int finishLogon(const AuthPacket& auth, const platform::LogonOutcome& outcome, LaunchContext& ctx);

// The worker's argument vector: "+H <fd>" in authentication mode 0 (no user
// logged on); otherwise "+H <fd> +U <user> -a <mode>" and, with TRILL values,
// "+QDB <set> +QU <user>" and "+QR <url>" when the URL is not empty. The
// TRILL password never goes on it (see kTrillPasswordEnv).
std::vector<std::string> workerArguments(const std::string& program, int socket,
                                         const LaunchContext& ctx, int auth_mode);

// The worker's environment: `base` with the variables of a logged-on user
// (HOME, USER, LOGNAME, SHELL from passwd), the log descriptor variable when
// `log_fd` is valid and the TRILL password variable when the job has TRILL
// values; stale copies of the server's own variables removed.
std::vector<std::string> workerEnvironment(std::vector<std::string> base,
                                           const LaunchContext& ctx, int log_fd);

// Starts the worker for `ctx`: 1 when created (ctx.process holds it), -1 when
// the own executable's path is unknown, -2 when the user switch failed, -3
// when the process could not be created. On failure `error` names the
// failing call (for message 219 and the trace).
int launchWorker(LaunchContext& ctx, int auth_mode, platform::SysError* error);

// The full path of the running executable, at most 260 characters; 0 or -1.
int getOwnExecutablePath(std::string* path);

// Traces which rights are missing to start workers as other users.
void checkLaunchPrivileges(const LaunchContext& ctx);

}  // namespace qx
