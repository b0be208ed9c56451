/*
 * Turns an authenticated request into a running worker process. checkPassword runs the PAM logon
 * and then the account checks, and finishLogon records either a refusal text or the user's account
 * and remote host in the LaunchContext. launchWorker then builds the worker's arguments and
 * environment from that context and passes on the client socket and a fresh log descriptor. For a
 * logged-on user it wraps the command in a session process and keeps one end of a socket pair, and
 * workerPid later reads the worker's pid from that end. So the logon calls must come before
 * launchWorker, and workerPid after it.
 */
#include "server/dispatcher/launch_worker.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "common/trace.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/logon.h"
#include "platform/socket.h"
#include "protocol/auth_packet.h"
#include "server/common/address_text.h"
#include "server/common/client_address.h"
#include "server/common/server_log.h"
#include "server/common/server_settings.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";

// A missing value gives an empty string; otherwise only the first `size` characters are kept, so a
// 70-character dbset becomes 64.
std::string cut(const std::optional<std::string>& value, std::size_t size) {
  if (!value) return std::string();
  return value->substr(0, size);
}

// The text before the first '=', or the whole entry when there is none: "LANG=C" gives "LANG".
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// What a login keeps of the environment it starts from: the locale and the
// time zone.
bool isLocaleVariable(const std::string& name) {
  // LANG and TZ must match exactly, so LANGUAGE is dropped; the rfind at 0 is a prefix test, so
  // LC_ALL and LC_TIME are kept.
  return name == "LANG" || name == "TZ" || name.rfind("LC_", 0) == 0;
}

// The account checks a login makes after PAM has accepted the password.
platform::LogonOutcome checkAccount(const std::string& user) {
  platform::LogonOutcome out;
  // The checks run in order (lookup, uid 0, shell), and the first one that fails fills step and
  // text and returns.
  platform::Result<platform::UserAccount> account = platform::lookupUser(user);
  if (!account.ok()) {
    out.step = account.error().call;
    out.code = account.error().code;
    out.text = platform::errorText(account.error().code);
    return out;
  }
  if (account->uid == 0 && !serverSettings().allow_root_logon) {
    out.step = "uid 0";
    out.text = "an account with uid 0 logs on only when the server runs with --allow-root-logon";
    return out;
  }
  if (!shellListed(account->shell)) {
    out.step = "/etc/shells";
    out.text = "the account's shell " + account->shell + " is not a login shell";
    return out;
  }
  out.ok = true;
  return out;
}

// Only entries starting with "NAME=" are dropped, so removing PATH keeps PATHX=...; the remaining
// entries keep their order.
std::vector<std::string> withoutVariable(std::vector<std::string> env, const std::string& name) {
  const std::string prefix = name + "=";
  std::vector<std::string> out;
  out.reserve(env.size());
  for (std::string& e : env) {
    if (e.compare(0, prefix.size(), prefix) != 0) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Splits at the first backslash: "LAB\ann" gives domain "LAB" and user "ann". With no backslash,
// or one in front, the domain is empty and the user is the whole name, so "\ann" keeps its
// backslash.
void splitDomainUser(const std::string& name, std::string* domain, std::string* user) {
  std::size_t slash = name.find('\\');
  if (slash == std::string::npos || slash == 0) {
    domain->clear();
    *user = name;
    return;
  }
  *domain = name.substr(0, slash);
  *user = name.substr(slash + 1);
}

std::optional<TrillInfo> trillFromRequest(const AuthPacket& auth) {
  // Trill data exists only when both the dbset and the user came; a missing password or web URL
  // becomes empty.
  if (!auth.dbSet || !auth.ctUser) return std::nullopt;
  TrillInfo info;
  info.dbset = cut(auth.dbSet, 64);
  info.user = cut(auth.ctUser, 64);
  info.password = cut(auth.ctPassword, 64);
  info.web_url = cut(auth.webUrl, 256);
  return info;
}

// An empty shell is never listed, and a file that cannot be opened yields no lines, so it gives
// false.
bool shellListed(const std::string& shell, const std::string& shells_file) {
  if (shell.empty()) return false;
  std::ifstream in(shells_file);
  std::string line;
  for (int n = 0; n < 10000 && std::getline(in, line); ++n) {
    const std::size_t end = line.find_last_not_of(" \t\r");
    if (end == std::string::npos || line[0] == '#') continue;
    // The whole line, minus trailing spaces, tabs and CR, must equal the shell; leading whitespace
    // is not trimmed, and at most 10000 lines are read.
    if (line.compare(0, end + 1, shell) == 0 && shell.size() == end + 1) return true;
  }
  return false;
}

std::string loginPath(const std::string& login_defs) {
  std::ifstream in(login_defs);
  std::string line;
  for (int n = 0; n < 10000 && std::getline(in, line); ++n) {
    const std::size_t key = line.find_first_not_of(" \t");
    // The key may be indented but must be followed by whitespace: "ENV_PATH=/bin" has value == key
    // + 8 and is skipped.
    if (key == std::string::npos || line.compare(key, 8, "ENV_PATH") != 0) continue;
    std::size_t value = line.find_first_not_of(" \t", key + 8);
    if (value == std::string::npos || value == key + 8) continue;
    std::string path = line.substr(value);
    path = path.substr(0, path.find_last_not_of(" \t\r") + 1);
    // "ENV_PATH   PATH=/bin:/usr/bin " gives "/bin:/usr/bin"; the default below applies only when
    // no such line has a non-empty value.
    if (path.rfind("PATH=", 0) == 0) path = path.substr(5);
    if (!path.empty()) return path;
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

platform::LogonOutcome checkPassword(const AuthPacket& auth, const std::string& remote_host) {
  const std::uint64_t start = platform::monotonicMillis();
  std::string domain;
  std::string user;
  splitDomainUser(auth.user.value_or(std::string()), &domain, &user);
  platform::LogonOutcome out =
      platform::logonUser(platform::pamServiceName(), user, auth.password.value_or(std::string()),
                          platform::LogonOrigin{remote_host, user});
  // The account checks run only after PAM accepted the password.
  if (out.ok) out = checkAccount(user);
  // A refusal never returns before kLogonRefusalMillis after the start, whichever step failed; if
  // the checks took 200 ms, the sleep covers the rest.
  if (!out.ok) {
    const std::uint64_t end = start + kLogonRefusalMillis;
    const std::uint64_t now = platform::monotonicMillis();
    if (now < end) std::this_thread::sleep_for(std::chrono::milliseconds(end - now));
  }
  return out;
}

int logonClient(const AuthPacket& auth, LaunchContext& ctx) {
  // A host already set (for example, from a PROXY header) is kept; only an empty one is taken from
  // the socket's peer.
  if (ctx.remote_host.empty()) ctx.remote_host = peerText(ctx.socket.get());
  return finishLogon(auth, checkPassword(auth, ctx.remote_host), ctx);
}

int finishLogon(const AuthPacket& auth, const platform::LogonOutcome& outcome, LaunchContext& ctx) {
  std::string domain;
  std::string user;
  splitDomainUser(auth.user.value_or(std::string()), &domain, &user);
  if (!domain.empty()) QX_TRACE(kTraceSource, "Logon domain %s is not used", domain.c_str());
  // Returns 1 with ctx.refusal as "step: text"; on success it returns 0 and stores the account,
  // whose home and shell workerEnvironment needs.
  if (!outcome.ok) {
    ctx.refusal = outcome.step + ": " + outcome.text;
    // "LogonUser" names the logon step as traces always have, kept on
    // purpose: log readers and tools match these texts.
    QX_TRACE(kTraceSource, "LogonUser failed: Domain=%s, User=%s", domain.c_str(), user.c_str());
    QX_TRACE(kTraceSource, "%s failed with errCode: %d; %s File=%s, LINE=%d",
             outcome.step.c_str(), outcome.code, outcome.text.c_str(), kTraceSource, __LINE__);
    return 1;
  }
  platform::Result<platform::UserAccount> account = platform::lookupUser(user);
  if (!account.ok()) {
    // PAM knows the user but the account database does not: nothing to run as.
    QX_TRACE(kTraceSource, "LogonUser failed: Domain=%s, User=%s", domain.c_str(), user.c_str());
    traceLastError("getpwnam_r", account.error().code);
    ctx.refusal = platform::describe(account.error());
    return 1;
  }
  ctx.account = std::move(account).value();
  if (ctx.remote_host.empty()) ctx.remote_host = peerText(ctx.socket.get());
  return 0;
}

std::vector<std::string> workerArguments(const std::string& program, int socket,
                                         const LaunchContext& ctx, int auth_mode) {
  // Without a logon the worker gets only the socket number. The trill password is not placed here
  // but goes through kTrillPasswordEnv, and +QR is added only for a non-empty web URL.
  std::vector<std::string> args{program, "+H", std::to_string(socket)};
  if (!ctx.logged_on) return args;
  args.insert(args.end(), {"+U", ctx.user, "-a", std::to_string(auth_mode)});
  if (ctx.trill) {
    args.insert(args.end(), {"+QDB", ctx.trill->dbset, "+QU", ctx.trill->user});
    if (!ctx.trill->web_url.empty()) args.insert(args.end(), {"+QR", ctx.trill->web_url});
  }
  return args;
}

std::vector<std::string> workerEnvironment(std::vector<std::string> base,
                                           const LaunchContext& ctx, int log_fd) {
  // These three names are first removed from the dispatcher's own environment, so a worker sees
  // them only when they are set again below.
  base = withoutVariable(std::move(base), kServerLogFdEnv);
  base = withoutVariable(std::move(base), kTrillPasswordEnv);
  base = withoutVariable(std::move(base), kClientAddressEnv);
  // A logged-on worker keeps only the locale and server settings and gets HOME, USER, LOGNAME and
  // SHELL from the account and PATH from loginPath.
  if (ctx.logged_on) {
    std::vector<std::string> login;
    for (std::string& e : base) {
      const std::string name = nameOf(e);
      if (isLocaleVariable(name) || isServerSetting(name)) login.push_back(std::move(e));
    }
    login = platform::withEnvValue(std::move(login), "HOME", ctx.account.home);
    login = platform::withEnvValue(std::move(login), "USER", ctx.account.name);
    login = platform::withEnvValue(std::move(login), "LOGNAME", ctx.account.name);
    login = platform::withEnvValue(std::move(login), "SHELL", ctx.account.shell);
    login = platform::withEnvValue(std::move(login), "PATH", loginPath());
    base = std::move(login);
  }
  // The log descriptor is named only when it is 0 or more.
  if (log_fd >= 0) base = platform::withEnvValue(std::move(base), kServerLogFdEnv, std::to_string(log_fd));
  if (ctx.trill) base = platform::withEnvValue(std::move(base), kTrillPasswordEnv, ctx.trill->password);
  if (ctx.address_from_proxy) {
    base = platform::withEnvValue(std::move(base), kClientAddressEnv, ctx.remote_host);
  }
  return base;
}

// Returns 0 with the path, or -1 after a trace.
int getOwnExecutablePath(std::string* path) {
  platform::Result<std::string> own = platform::ownExecutablePath(kProgramPathMax);
  if (!own.ok()) {
    traceLastError("readlink(/proc/self/exe)", own.error().code);
    return -1;
  }
  *path = std::move(own).value();
  return 0;
}

// Returns -1 when the program path is unknown, a LaunchError stage when creation fails, and 1 once
// the process runs.
int launchWorker(LaunchContext& ctx, int auth_mode, platform::SysError* error) {
  std::string program;
  if (getOwnExecutablePath(&program) != 0) {
    *error = platform::SysError{"readlink", 0};
    return -1;
  }
  // A fresh descriptor of the log per worker: a worker running as another
  // user may not be allowed to open the file by name.
  platform::UniqueFd log = openServerLog();

  platform::LaunchRequest req;
  req.argv = workerArguments(program, ctx.socket.get(), ctx, auth_mode);
  req.env = workerEnvironment(platform::currentEnvironment(), ctx, log.get());
  req.inherit_fds = {ctx.socket.get(), log.get()};
  // The channel's write end belongs to the session process alone.
  platform::UniqueFd channel_write;
  if (ctx.logged_on) {
    // The PAM session of the build is held by a process of its own, as
    // root, which starts the worker as the user (logon_session.h).
    platform::Result<std::pair<platform::UniqueFd, platform::UniqueFd>> pair =
        platform::socketPair();
    if (!pair.ok()) {
      *error = pair.error();
      traceLastError(error->call, error->code);
      return platform::LaunchError::kCreation;
    }
    // The dispatcher keeps the first end for workerPid. The second end goes to the session process
    // by number and is closed here on return, leaving the session process as its only holder.
    ctx.worker_pid_channel = std::move(pair->first);
    channel_write = std::move(pair->second);
    // The session command is the program, the flag, the PAM service, the host or "-" when empty
    // and the channel's number, followed by the worker's own command line.
    std::vector<std::string> session{program, kLogonSessionFlag, platform::pamServiceName(),
                                     ctx.remote_host.empty() ? "-" : ctx.remote_host,
                                     std::to_string(channel_write.get())};
    session.insert(session.end(), req.argv.begin(), req.argv.end());
    req.argv = std::move(session);
    req.inherit_fds.push_back(channel_write.get());
  }

  platform::Result<platform::Process, platform::LaunchError> out = platform::Process::launch(req);
  if (!out.ok()) {
    *error = out.error().error;
    traceLastError(error->call, error->code);
    // The Windows call names stay in the trace: administrators search for them.
    if (out.error().stage == platform::LaunchError::kCreation)
      traceLastError(ctx.logged_on ? "CreateProcessAsUser" : "CreateProcess", error->code);
    return out.error().stage;
  }
  if (ctx.logged_on) QX_TRACE(kTraceSource, "CreateProcessAsUser: return %s", "TRUE");
  ctx.process = std::move(out).value();
  // For a logged-on user the launched process is the session process, so the worker's pid comes
  // later from workerPid.
  if (!ctx.logged_on) ctx.worker_pid = ctx.process.pid();
  return 1;
}

int workerPid(LaunchContext& ctx) {
  // Without a channel the stored pid is returned. With one, there is a single read that never
  // waits, and the channel is closed whatever it returned, so later calls also return the stored
  // value.
  if (!ctx.worker_pid_channel.valid()) return ctx.worker_pid;
  // Written by the session process once the worker started: a decimal number.
  char text[24] = {};
  platform::Result<platform::Received> got =
      platform::recvSome(ctx.worker_pid_channel.get(), text, sizeof text - 1, true);
  ctx.worker_pid_channel.reset();
  if (!got.ok() || got->state != platform::RecvState::kData) return -1;
  int pid = 0;
  for (std::size_t i = 0; i < got->bytes; ++i) {
    // Any non-digit gives -1, and the check before multiplying keeps the pid under about 100
    // million; "4711" gives 4711, while "0" gives -1.
    if (text[i] < '0' || text[i] > '9' || pid > 10000000) return -1;
    pid = pid * 10 + (text[i] - '0');
  }
  ctx.worker_pid = pid > 0 ? pid : -1;
  return ctx.worker_pid;
}

void checkLaunchPrivileges(const LaunchContext& ctx) {
  // Starting a worker as another user needs the rights to change user and
  // groups, which only the administrator holds here.
  if (ctx.logged_on && !platform::isEffectiveRoot()) {
    for (const char* right : {"CAP_SETGID", "CAP_SETUID"})
      QX_TRACE(kTraceSource, "AUTH: AuthPrivMissing. Privilege Name: %s", right);  // kept text
  }
}

}  // namespace qx
