#include "server/dispatcher/launch_worker.h"

#include <string>

#include "common/trace.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/logon.h"
#include "protocol/auth_packet.h"
#include "server/common/server_log.h"
#include "server/common/server_settings.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";

std::string cut(const std::optional<std::string>& value, std::size_t size) {
  if (!value) return std::string();
  return value->substr(0, size);
}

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
  if (!auth.dbSet || !auth.ctUser) return std::nullopt;
  TrillInfo info;
  info.dbset = cut(auth.dbSet, 64);
  info.user = cut(auth.ctUser, 64);
  info.password = cut(auth.ctPassword, 64);
  info.web_url = cut(auth.webUrl, 256);
  return info;
}

platform::LogonOutcome checkPassword(const AuthPacket& auth) {
  std::string domain;
  std::string user;
  splitDomainUser(auth.user.value_or(std::string()), &domain, &user);
  return platform::logonUser(platform::pamServiceName(), user,
                             auth.password.value_or(std::string()));
}

int logonClient(const AuthPacket& auth, LaunchContext& ctx) {
  return finishLogon(auth, checkPassword(auth), ctx);
}

int finishLogon(const AuthPacket& auth, const platform::LogonOutcome& outcome, LaunchContext& ctx) {
  std::string domain;
  std::string user;
  splitDomainUser(auth.user.value_or(std::string()), &domain, &user);
  if (!domain.empty()) QX_TRACE(kTraceSource, "Logon domain %s is not used", domain.c_str());
  if (!outcome.ok) {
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
    return 1;
  }
  ctx.account = std::move(account).value();
  return 0;
}

std::vector<std::string> workerArguments(const std::string& program, int socket,
                                         const LaunchContext& ctx, int auth_mode) {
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
  base = withoutVariable(std::move(base), kServerLogFdEnv);
  base = withoutVariable(std::move(base), kTrillPasswordEnv);
  if (ctx.logged_on) {
    base = platform::withEnvValue(std::move(base), "HOME", ctx.account.home);
    base = platform::withEnvValue(std::move(base), "USER", ctx.account.name);
    base = platform::withEnvValue(std::move(base), "LOGNAME", ctx.account.name);
    base = platform::withEnvValue(std::move(base), "SHELL", ctx.account.shell);
  }
  if (log_fd >= 0) base = platform::withEnvValue(std::move(base), kServerLogFdEnv, std::to_string(log_fd));
  if (ctx.trill) base = platform::withEnvValue(std::move(base), kTrillPasswordEnv, ctx.trill->password);
  return base;
}

int getOwnExecutablePath(std::string* path) {
  platform::Result<std::string> own = platform::ownExecutablePath(kProgramPathMax);
  if (!own.ok()) {
    traceLastError("readlink(/proc/self/exe)", own.error().code);
    return -1;
  }
  *path = std::move(own).value();
  return 0;
}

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
  if (ctx.logged_on &&
      (platform::isEffectiveRoot() || ctx.account.uid != platform::effectiveUid())) {
    req.user = platform::SwitchUser{ctx.account.uid, ctx.account.gid, ctx.account.groups};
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
  return 1;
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
