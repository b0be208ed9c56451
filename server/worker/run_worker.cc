/*
 * Runs the worker process: it adopts the inherited server log, checks the inherited client socket,
 * marks the socket and the log close-on-exec, sets the build's environment from the server
 * settings, serves one session and exits. setWorkerEnvironment moves the password from its carrier
 * variable into the settings, and sets the TRILL database variables only when both a database set
 * and a user are given. It also derives USERNAME and USERPROFILE from the worker user.
 * workerUserProfile depends only on its arguments, so tests call it directly.
 */
#include "server/worker/run_worker.h"

#include <cstdlib>
#include <optional>

#include "common/trace.h"
#include "platform/env.h"
#include "platform/unique_fd.h"
#include "platform/user.h"
#include "protocol/tcpfns.h"
#include "server/common/server_log.h"
#include "server/common/server_settings.h"
#include "server/worker/worker_session.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";

// A failed setting is only traced under the label with its error code; the worker carries on
// without the variable.
void setVariable(const char* name, const std::string& value, const char* label) {
  if (platform::Status st = platform::setEnv(name, value.c_str()); !st.ok()) {
    traceLastError(label, st.code());
  }
}

// The home comes from the named user's account; with no name, or when the lookup fails, it comes
// from HOME, then from the platform's home directory.
std::string homeOf(const std::string& user) {
  if (!user.empty()) {
    if (platform::Result<platform::UserAccount> account = platform::lookupUser(user); account.ok())
      return account->home;
  }
  if (std::optional<std::string> home = platform::getEnv("HOME")) return *home;
  return platform::homeDirectory();
}

}  // namespace

std::string workerUserProfile(const std::string& old_value, const std::string& user,
                              const std::string& home) {
  // Example: "/srv/profiles/x/svc" with user "bob" keeps "/srv/profiles/x/" and gives
  // "/srv/profiles/x/bob".
  std::size_t slash = old_value.rfind('/');
  if (old_value.empty() || slash == std::string::npos || user.empty()) {
    // When home is empty as well, the old value is kept unchanged.
    return home.empty() ? old_value : home;
  }
  return old_value.substr(0, slash + 1) + user;
}

void setWorkerEnvironment() {
  ServerSettings& s = serverSettings();
  // The password travels in the environment, not on the command line.
  if (std::optional<std::string> qp = platform::getEnv(kTrillPasswordEnv)) {
    // A password already in the settings wins; the carrier is unset either way, so build scripts
    // do not inherit it.
    if (s.trill_password.empty()) s.trill_password = *qp;
    platform::unsetEnv(kTrillPasswordEnv);
  }
  // The labels of failed settings are traced as they always were, the
  // misspelt "SetEnvrionmentVariable" included: log readers and tools match
  // these texts.
  if (!s.trill_dbset.empty() && !s.trill_user.empty()) {
    setVariable("TRILL_DBSET", s.trill_dbset, "SetEnvrionmentVariable");
    setVariable("TRILL_USER", s.trill_user, "SetEnvrionmentVariable");
    setVariable("TRILL_PASSWORD", s.trill_password, "SetEnvrionmentVariable");
  }
  if (!s.trill_web_url.empty()) setVariable("TRILL_WEB_URL", s.trill_web_url, "SetEnvrionmentVariable");

  std::string old_profile = platform::getEnv("USERPROFILE").value_or(std::string());
  std::string profile = workerUserProfile(old_profile, s.worker_user, homeOf(s.worker_user));
  QX_TRACE(kTraceSource, "Set USERNAME=%s", s.worker_user.c_str());
  // USERNAME is set even when worker_user is empty, so it then exists with an empty value.
  setVariable("USERNAME", s.worker_user, "SetEnvironmentVariable(USERNAME)");
  QX_TRACE(kTraceSource, "Set USERPROFILE=%s", profile.c_str());
  setVariable("USERPROFILE", profile, "SetEnvironmentVariable(USERPROFILE)");
}

void runWorker() {
  QX_TRACE(kTraceSource, "Enter %s", "runWorker");
  adoptInheritedServerLog();
  ServerSettings& s = serverSettings();
  // rc stays -1 when the socket is not open, so the process exits through the failure path.
  int rc = -1;
  if (!platform::isOpenFd(s.worker_socket)) {
    Error("zebServer worker: socket %d is not open\n", s.worker_socket);
  } else {
    // Inherited without close-on-exec; build scripts must not get the
    // client's connection or the log.
    platform::setCloseOnExec(s.worker_socket);
    if (serverLogFd() >= 0) platform::setCloseOnExec(serverLogFd());
    setWorkerEnvironment();
    rc = runWorkerSession(s.worker_socket, s.worker_user.c_str());
  }
  // Runs on both paths, before the process exits.
  socket_fini();
  QX_TRACE(kTraceSource, "Exit %s", "runWorker");
  std::exit(rc == 0 ? 0 : -1);
}

}  // namespace qx
