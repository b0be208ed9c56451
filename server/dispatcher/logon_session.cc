#include "server/dispatcher/logon_session.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/trace.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"
#include "platform/user.h"
#include "server/common/server_log.h"
#include "server/common/server_settings.h"
#include "server/dispatcher/launch_worker.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";
// How often the wait for the worker looks for a stop signal to pass on.
constexpr int kWaitStepMs = 250;

// A descriptor number given on the command line: a decimal number above the
// standard three that is open here; -1 otherwise.
int descriptorArgument(const char* text) {
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || fd <= 2 || fd > 65535) return -1;
  return platform::isOpenFd(static_cast<int>(fd)) ? static_cast<int>(fd) : -1;
}

// The value after `flag` in the worker's arguments, or empty.
std::string argumentAfter(const std::vector<std::string>& argv, const char* flag) {
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return std::string();
}

// `env` with the PAM environment laid over it; the server's own settings
// (the worker reads them) are not PAM's to change.
std::vector<std::string> withPamEnvironment(std::vector<std::string> env,
                                            const std::vector<std::string>& pam) {
  for (const std::string& entry : pam) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = entry.substr(0, eq);
    if (isServerSetting(name)) continue;
    env = platform::withEnvValue(std::move(env), name, entry.substr(eq + 1));
  }
  return env;
}

}  // namespace

int runLogonSession(int argc, char** argv) {
  // The environment for the worker, before the log variable is taken from it.
  std::vector<std::string> env = platform::currentEnvironment();
  adoptInheritedServerLog();
  if (argc < 7) {
    Error("zebServer %s: expected <service> <address> <fd> <worker arguments>\n",
          kLogonSessionFlag);
    return 1;
  }
  const std::string service = argv[2];
  const std::string host = std::strcmp(argv[3], "-") == 0 ? std::string() : argv[3];
  platform::UniqueFd channel(descriptorArgument(argv[4]));
  std::vector<std::string> worker(argv + 5, argv + argc);
  // The client's connection: the worker's, closed here once it runs.
  platform::UniqueFd connection(descriptorArgument(argumentAfter(worker, "+H").c_str()));
  const int socket = connection.get();
  const std::string user = argumentAfter(worker, "+U");
  if (!channel.valid() || socket < 0 || user.empty()) {
    Error("zebServer %s: the worker's connection, channel or user is missing\n",
          kLogonSessionFlag);
    return 1;
  }
  // Neither reaches the worker; the worker's socket is its own to set.
  (void)platform::setCloseOnExec(channel.get());
  (void)platform::setCloseOnExec(socket);
  if (serverLogFd() >= 0) (void)platform::setCloseOnExec(serverLogFd());

  platform::Result<platform::UserAccount> account = platform::lookupUser(user);
  if (!account.ok()) {
    _talk("The PAM session of %s was not opened: %s\n", user.c_str(),
          platform::describe(account.error()).c_str());
    return 1;
  }
  platform::Result<platform::LogonSession, platform::LogonOutcome> opened =
      platform::LogonSession::open(service, user, account->gid,
                                   platform::LogonOrigin{host, user});
  if (!opened.ok()) {
    _talk("The PAM session of %s was not opened: %s failed: %s\n", user.c_str(),
          opened.error().step.c_str(), opened.error().text.c_str());
    return 1;
  }
  platform::LogonSession session = std::move(opened).value();
  QX_TRACE(kTraceSource, "PAM session of %s opened", user.c_str());

  // Stop signals reach the worker, and this process stays to close the
  // session after it.
  platform::StopSignals stop;
  platform::LaunchRequest req;
  req.argv = std::move(worker);
  req.env = withPamEnvironment(std::move(env), session.environment());
  req.inherit_fds = {socket};
  if (serverLogFd() >= 0) req.inherit_fds.push_back(serverLogFd());
  req.user = platform::SwitchUser{account->uid, account->gid,
                                  session.groups().empty() ? account->groups : session.groups()};
  platform::Result<platform::Process, platform::LaunchError> launched =
      platform::Process::launch(req);
  if (!launched.ok()) {
    const platform::SysError& e = launched.error().error;
    _talk("The worker of %s was not started: %s\n", user.c_str(), platform::describe(e).c_str());
    traceLastError(e.call, e.code);
    session.close();
    return 1;
  }
  platform::Process process = std::move(launched).value();
  const std::string pid = std::to_string(process.pid());
  (void)platform::sendAll(channel.get(), pid.data(), pid.size());
  channel.reset();
  connection.reset();

  int status = 1;
  int passed_on = 0;
  while (true) {
    platform::Result<int> ended = process.wait(kWaitStepMs);
    if (!ended.ok()) {
      traceLastError(ended.error().call, ended.error().code);
      break;
    }
    if (*ended != platform::kStillRunning) {
      status = *ended;
      break;
    }
    const int sig = stop.received();
    if (sig != 0 && sig != passed_on) {
      process.signal(sig);
      passed_on = sig;
    }
  }
  platform::LogonOutcome closed = session.close();
  if (!closed.ok) {
    _talk("The PAM session of %s was not closed cleanly: %s failed: %s\n", user.c_str(),
          closed.step.c_str(), closed.text.c_str());
  }
  QX_TRACE(kTraceSource, "PAM session of %s closed", user.c_str());
  return status & 0xff;
}

}  // namespace qx
