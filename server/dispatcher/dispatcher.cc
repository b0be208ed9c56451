#include "server/dispatcher/dispatcher.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/user.h"
#include "protocol/auth_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "server/common/server_log.h"
#include "server/common/server_settings.h"
#include "server/dispatcher/handshake.h"
#include "server/dispatcher/launch_worker.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";
// The operating system named in the banner and in the answer to a query.
constexpr char kOperatingSystem[] = "Linux";
constexpr char kGuestUser[] = "GuestUser";

// Replies carry the code pages of the client's opening packet.
void reply(int socket, const CommPacket& opening, int command, int int1, const std::string& text) {
  std::string server_cp = opening.serverCodePage();
  std::string runtime_cp = opening.runtimeCodePage();
  CommPacket answer(command, int1, text.c_str(), server_cp.c_str(), runtime_cp.c_str());
  answer.sendQuietly(socket);
}

class Dispatcher {
 public:
  explicit Dispatcher(bool serial)
      : settings_(serverSettings()),
        serial_(serial),
        max_workers_(serial ? 1 : (settings_.concurrency > kMaxWorkers ? kMaxWorkers
                                                                         : settings_.concurrency)) {}

  int run();

 private:
  // Accepts one connection on `listener`; false (with *status set) when the
  // process has to end.
  bool acceptOne(int listener, int* status);
  // The job of one accepted connection; false (with *status) when fatal.
  bool handleConnection(std::unique_ptr<LaunchContext> ctx, int* status);
  bool startWorker(std::unique_ptr<LaunchContext> ctx, const CommPacket& opening, int* status);
  void reap(const std::vector<bool>& ready, std::size_t first_worker_index,
            const std::vector<int>& pids);

  ServerSettings& settings_;
  bool serial_;
  int max_workers_;
  bool prefer_v4_ = false;
  std::map<int, std::unique_ptr<LaunchContext>> workers_;  // by process id
};

int Dispatcher::run() {
  if (!serial_) QX_TRACE(kTraceSource, "Enter %s", "ServerProc");
  std::vector<int> fds;
  std::vector<int> pids;
  std::vector<bool> ready;
  while (true) {
    fds.clear();
    pids.clear();
    bool room = static_cast<int>(workers_.size()) < max_workers_;
    // At the limit the listeners are left out: clients wait in the backlog.
    fds.push_back(room ? settings_.listen_v6 : -1);
    fds.push_back(room ? settings_.listen_v4 : -1);
    bool fallback = false;
    for (const auto& [pid, ctx] : workers_) {
      pids.push_back(pid);
      fds.push_back(ctx->process.waitFd());
      if (ctx->process.waitFd() < 0) fallback = true;
    }
    // Without pidfds ended workers are looked for ten times a second.
    platform::Result<std::vector<bool>> events = platform::waitForEvents(fds, fallback ? 100 : -1);
    if (!events.ok()) {
      // "Select" is kept on purpose though the wait is a poll: log readers
      // and tools match this text.
      QX_TRACE(kTraceSource, "Select failed. Error code = %d", events.error().code);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ready = std::move(events).value();
    if (!workers_.empty()) reap(ready, 2, pids);
    if (ready[0] || ready[1]) {
      // Both ready: take them in turn, so neither family waits for ever.
      bool take_v6 = ready[0] && (!ready[1] || !prefer_v4_);
      if (ready[0] && ready[1]) prefer_v4_ = !prefer_v4_;
      int status = 0;
      if (!acceptOne(take_v6 ? settings_.listen_v6 : settings_.listen_v4, &status)) return status;
    }
  }
}

void Dispatcher::reap(const std::vector<bool>& ready, std::size_t first, const std::vector<int>& pids) {
  for (std::size_t i = 0; i < pids.size(); ++i) {
    auto it = workers_.find(pids[i]);
    if (it == workers_.end()) continue;
    if (it->second->process.waitFd() >= 0 && !ready[first + i]) continue;
    platform::Result<int> status = it->second->process.wait(0);
    if (status.ok() && *status == platform::kStillRunning) continue;
    if (!status.ok()) {
      QX_TRACE(kTraceSource, "Command ended - lastError=%d", status.error().code);
    } else {
      QX_TRACE(kTraceSource, "Command ended - status=%d", *status);
    }
    workers_.erase(it);
  }
}

bool Dispatcher::acceptOne(int listener, int* status) {
  int sock = AcceptClient(listener, -1, -1);
  if (sock < 0) {
    // The system's error code: AcceptClient returns only -1 and leaves errno.
    const int err = platform::lastErrno();
    if (serial_) {
      QX_TRACE(kTraceSource, "TCP/IP error with accept()");
      *status = 1;
      return false;
    }
    // The pending connection went away between the wait and the accept.
    if (err == platform::kErrWouldBlock || err == platform::kErrInProgress ||
        err == platform::kErrInterrupted) {
      return true;
    }
    QX_TRACE(kTraceSource, "Accept failed. Error code = %d", err);
    // The listener stays readable while, say, no descriptor is free: pause
    // rather than spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  auto ctx = std::make_unique<LaunchContext>();
  ctx->socket.reset(sock);
  setKeepAlive(sock);
  try {
    return handleConnection(std::move(ctx), status);
  } catch (const QXException& e) {
    // One job's failure ends that job (its connection is closed with its
    // context), never the dispatcher.
    QX_TRACE(kTraceSource, "%s", e.getMessage());
    return true;
  }
}

bool Dispatcher::handleConnection(std::unique_ptr<LaunchContext> ctx, int* status) {
  QX_TRACE(kTraceSource, "Got a job");
  settings_.worker_user.clear();
  const int sock = ctx->socket.get();
  HandshakeReader reader(sock);

  CommPacket opening(COMM_TYPE_NONE);
  int command = COMM_TYPE_NONE;
  int compat = 1;
  try {
    reader.receive(opening, PacketType::kComm);
    command = opening.command;
    compat = compareVersions(opening.peerVersion().c_str(), kServerVersion);
  } catch (const QXException& e) {
    Error("%s", e.getMessage());
    command = COMM_TYPE_NONE;
  }

  if (command == COMM_TYPE_QUERY) {
    std::string host = platform::hostName();
    std::string info = msgGet(msg::kServerInfo, settings_.program_path, kOperatingSystem,
                              kServerVersion, settings_.auth_mode, host);
    reply(sock, opening, COMM_TYPE_SERVER_INFO, 0, info);
    return true;
  }
  if (command != COMM_TYPE_START) {
    QX_TRACE(kTraceSource, "$$$ should not be here ctype = %d", command);
    return true;
  }
  if (compat == -1) {
    reply(sock, opening, COMM_TYPE_ABORT, 0, msgGet(msg::kForeignServer, "ORV"));
    return true;
  }
  if (compat == -2) {
    reply(sock, opening, COMM_TYPE_ABORT, 0,
          msgGet(msg::kIncompatibleClient, opening.peerVersion(), kServerVersion));
    return true;
  }
  char peer[128];
  QX_TRACE(kTraceSource, "Peer is %s", PeerAddress(sock, peer, sizeof peer));

  if (settings_.auth_mode != 0) {
    AuthPacket auth{std::string(), std::string()};
    try {
      CommPacket(COMM_TYPE_SEND_AUTH).send(sock, 0);
      reader.receive(auth, PacketType::kAuth);
    } catch (const QXException& e) {
      Error("%s", e.getMessage());
      return true;
    }
    const std::string name = auth.user.value_or(std::string());
    if (settings_.auth_mode == 1 && name == kGuestUser) {
      reply(sock, opening, COMM_TYPE_ABORT, 0, msgGet(msg::kUserPasswordRequired));
      return true;
    }
    if (logonClient(auth, *ctx) != 0) {
      reply(sock, opening, COMM_TYPE_ABORT, serial_ ? 1 : 0, msgGet(msg::kNotAuthorized, name));
      return true;
    }
    std::string domain;
    splitDomainUser(name, &domain, &ctx->user);
    ctx->logged_on = true;
    settings_.worker_user = ctx->user;
    ctx->trill = trillFromRequest(auth);
    if (ctx->trill) settings_.trill = true;
  }
  return startWorker(std::move(ctx), opening, status);
}

bool Dispatcher::startWorker(std::unique_ptr<LaunchContext> ctx, const CommPacket& opening,
                             int* status) {
  platform::SysError error;
  int rc = launchWorker(*ctx, settings_.auth_mode, &error);
  if (rc < 0 && serial_ && rc == -1) {
    _talk("fork() error");
    *status = 1;
    return false;
  }
  if (rc < 0 && !serial_) {
    QX_TRACE(kTraceSource, "Create process failed the first time! FILE: %s  LINE:%d ", kTraceSource,
             __LINE__);
    std::this_thread::sleep_for(std::chrono::seconds(kLaunchRetrySeconds));
    rc = launchWorker(*ctx, settings_.auth_mode, &error);
  }
  if (rc < 0) {
    if (rc == -3) {
      std::string call = std::string(error.call) + "()";
      std::string text = platform::errorText(error.code);
      reply(ctx->socket.get(), opening, COMM_TYPE_CREDENTIALS, 0,
            msgGet(msg::kCredentialError, call, error.code, text));
    }
    if (!serial_) {
      QX_TRACE(kTraceSource, "Create process failed the second time! FILE: %s  LINE:%d ",
               kTraceSource, __LINE__);
      QX_TRACE(kTraceSource, "Can't create a process with specified user's credentials.");
      checkLaunchPrivileges(*ctx);
    }
    return true;
  }
  // The worker owns the connection now.
  ctx->socket.reset();
  int pid = ctx->process.pid();
  workers_.emplace(pid, std::move(ctx));
  return true;
}

void warnOpenServer(const ServerSettings& s) {
  std::string account = platform::effectiveUserName();
  std::string text;
  if (platform::isEffectiveRoot()) {
    text = "WARNING: authentication mode 0 and the server runs as root: anyone who can reach "
           "port " + s.port + " can run any command as root on this host. Start the server "
           "with -a 1 to require a logon.\n";
  } else {
    text = "Warning: authentication mode 0: anyone who can reach port " + s.port +
           " can run commands as user " + account + " on this host. Start the server with "
           "-a 1 to require a logon.\n";
  }
  _talk("%s", text.c_str());
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void serverInit(const char* argv0) {
  ServerSettings& s = serverSettings();
  s.program_path = std::string(argv0 != nullptr ? argv0 : "").substr(0, kProgramPathMax);
  setSocketSide(SocketSide::kServer);
  socket_init(1, 1);
}

int runDispatcher() {
  ServerSettings& s = serverSettings();
  // A logon server without root rights could log no one on: it says so and
  // ends before it listens or logs its banner.
  std::string refusal = authModeRefusal(s.auth_mode);
  if (!refusal.empty()) {
    if (s.auth_mode == 2) {
      QX_TRACE(kTraceSource, "%s",
               "You must be the role of Administrators to run zebServer in AuthMode 2!\n"
               "Program exit now!\nPlease correct the configuration and try again!");
    }
    _talk("%s", refusal.c_str());
    std::fputs(refusal.c_str(), stderr);
    std::fflush(stderr);
    return -1;
  }
  // Nothing has authenticated on the dispatcher's connections: small packets only.
  setPeerAuthenticated(false);
  int family6 = platform::kFamilyInet6;
  int family4 = platform::kFamilyInet;
  InitSockSv(s.port.c_str(), &s.listen_v6, s.local_host_only ? 1 : 0, &family6, 1);
  InitSockSv(s.port.c_str(), &s.listen_v4, s.local_host_only ? 1 : 0, &family4, 1);
  if (s.listen_v6 < 0 && s.listen_v4 < 0) {
    std::string text =
        msgGet(msg::kSystemFunction, "TCP/IP", "socket, setsockpt, bind, or listen");
    Error("%s", text.c_str());
    return -1;
  }
  {
    std::string banner = msgGet(msg::kServerBanner, kOperatingSystem, s.port, kServerVersion);
    _talk("%s", banner.c_str());
  }
  if (s.auth_mode == 0) warnOpenServer(s);
  return s.concurrency >= 2 ? ServerProc() : SerialServerProc();
}

int SerialServerProc() { return Dispatcher(true).run(); }

int ServerProc() { return Dispatcher(false).run(); }

}  // namespace qx
