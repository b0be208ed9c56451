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
  // The client's address (server/common/client_address.h), for the logs,
  // the build line and PAM_RHOST: the peer's, or the one its balancer's
  // PROXY header named (then `address_from_proxy`).
  std::string remote_host;
  bool address_from_proxy = false;
  std::string refusal;              // why the logon was refused, for the log
  std::optional<TrillInfo> trill;
  // The worker, once started; for a logged-on build the logon session
  // process that holds the PAM session and waits for the worker (its exit
  // status is the worker's).
  platform::Process process;
  // For a logged-on build: where the session process writes its worker's
  // process id.
  platform::UniqueFd worker_pid_channel;
  int worker_pid = -1;  // the worker's process id once known (workerPid)
};

// Every refusal of a logon (wrong password, unknown user, an account PAM
// refuses, uid 0, a shell not in /etc/shells) is answered this long after
// the check began, so the time tells nothing about which it was. About
// what PAM's own delay after a wrong password costs (2 s on average).
inline constexpr int kLogonRefusalMillis = 2000;

// The flag that starts zebServer as the logon session process of one build:
// "+S <PAM service> <client address> <pid channel fd> <worker argv...>".
inline constexpr char kLogonSessionFlag[] = "+S";

// Whether `shell` is a line of the shells file `shells_file` (comments and
// blank lines skipped), as login services require of an account.
bool shellListed(const std::string& shell, const std::string& shells_file = "/etc/shells");

// The PATH of a login: ENV_PATH of `login_defs` (with or without its
// "PATH=" prefix) when set, else "/usr/local/bin:/usr/bin:/bin".
std::string loginPath(const std::string& login_defs = "/etc/login.defs");

// The process id of the job's worker: for a logged-on build the one its
// session process reported (read once it has ended), else the started
// process's. -1 when unknown.
int workerPid(LaunchContext& ctx);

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

// The logon check of the client at `remote_host` (PAM_RHOST): PAM (authentication and
// account), then the account itself: uid 0 only with --allow-root-logon,
// and a shell listed in /etc/shells. A refusal returns kLogonRefusalMillis
// after the call began, whatever refused it. Reads only settings that are
// fixed before the dispatcher starts, so the dispatcher runs it on a thread
// of its own.
platform::LogonOutcome checkPassword(const AuthPacket& auth, const std::string& remote_host);

// The rest of the logon once the check has answered `outcome`: the trace
// lines and the reason (ctx.refusal) of a refusal, the account lookup and
// the client's address into `ctx`. 0 or 1 as logonClient.
int finishLogon(const AuthPacket& auth, const platform::LogonOutcome& outcome, LaunchContext& ctx);

// The worker's argument vector: "+H <fd>" in authentication mode 0 (no user
// logged on); otherwise "+H <fd> +U <user> -a <mode>" and, with TRILL values,
// "+QDB <set> +QU <user>" and "+QR <url>" when the URL is not empty. The
// TRILL password never goes on it (see kTrillPasswordEnv).
std::vector<std::string> workerArguments(const std::string& program, int socket,
                                         const LaunchContext& ctx, int auth_mode);

// The worker's environment. Mode 0: `base`, the server's own. A logged-on
// user: a login's environment: HOME, USER, LOGNAME, SHELL (from passwd), the
// login PATH, LANG, LC_* and TZ of `base`, and the server's settings for the
// worker (isServerSetting), which the worker keeps out of the build's
// environment; nothing else of `base`. Then the log descriptor variable when
// `log_fd` is valid and the TRILL password variable when the job has TRILL
// values, and kClientAddressEnv when the client's address came in a PROXY
// header; stale copies of those removed.
std::vector<std::string> workerEnvironment(std::vector<std::string> base,
                                           const LaunchContext& ctx, int log_fd);

// Starts the worker for `ctx`: 1 when created (ctx.process holds it), -1 when
// the own executable's path is unknown, -2 when the user switch failed, -3
// when the process could not be created. On failure `error` names the
// failing call (for message 219 and the trace). For a logged-on user the
// process started is the logon session process, as root; it opens the PAM
// session and starts the worker as the user (see logon_session.h).
int launchWorker(LaunchContext& ctx, int auth_mode, platform::SysError* error);

// The full path of the running executable, at most 260 characters; 0 or -1.
int getOwnExecutablePath(std::string* path);

// Traces which rights are missing to start workers as other users.
void checkLaunchPrivileges(const LaunchContext& ctx);

}  // namespace qx
