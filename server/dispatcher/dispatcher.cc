#include "server/dispatcher/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "platform/socket.h"
#include "platform/user.h"
#include "protocol/auth_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "server/common/address_text.h"
#include "server/common/server_log.h"
#include "server/common/server_settings.h"
#include "server/dispatcher/build_leftovers.h"
#include "server/dispatcher/handshake.h"
#include "server/dispatcher/launch_worker.h"
#include "server/dispatcher/proxy_header.h"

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

// One accepted connection that has no worker yet: its handshake, read side
// by side with all others, its logon on a thread of its own, then its turn
// for a build slot.
struct Connection {
  enum class Stage { kOpening, kAuth, kLogon, kReady };

  Connection(int sock, std::string peer_text)
      : ctx(std::make_unique<LaunchContext>()), peer(std::move(peer_text)), reader(sock) {
    ctx->socket.reset(sock);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A logon still running is waited for: it ends within PAM's own delay.
  ~Connection() {
    if (logon.joinable()) logon.join();
  }

  int socket() const { return ctx->socket.get(); }
  bool loggedOn() const { return stage == Stage::kLogon || stage == Stage::kReady; }

  std::unique_ptr<LaunchContext> ctx;
  std::string peer;
  HandshakeReader reader;
  Stage stage = Stage::kOpening;
  bool finished = false;  // answered or failed: to be closed
  CommPacket opening{COMM_TYPE_NONE};
  AuthPacket auth{std::string(), std::string()};
  std::thread logon;
  platform::LogonOutcome outcome;  // written by `logon` before `logon_done`
  std::atomic<bool> logon_done{false};
};

// Connections still in their handshake, at most this many; a new one beyond
// it drops the oldest, so a crowd of idle connections cannot keep a real
// client out. Builds that wait for a slot, at most as many again.
constexpr std::size_t kMaxHandshakes = 64;
constexpr std::size_t kMaxWaitingBuilds = 64;

class Dispatcher {
 public:
  explicit Dispatcher(bool serial)
      : settings_(serverSettings()),
        serial_(serial),
        max_workers_(serial ? 1 : (settings_.concurrency > kMaxWorkers ? kMaxWorkers
                                                                         : settings_.concurrency)) {
    std::string bad;  // checked by runDispatcher before it listens
    (void)loadTrustedProxies(&trusted_proxies_, &bad);
  }

  int run();

 private:
  // Accepts one connection on `listener`; false (with *status set) when the
  // process has to end.
  bool acceptOne(int listener, int* status);
  // Takes what a connection's client sent and moves it on.
  void advance(Connection& c);
  void openingArrived(Connection& c);
  void authArrived(Connection& c);
  void logonEnded(Connection& c);
  // The client's address of a new connection; with trusted balancers
  // listed, whether its PROXY header is taken or refused.
  void identify(Connection& c);
  // Once a PROXY header named the client: its address in the logs and for
  // the build.
  void takeProxySource(Connection& c);
  // Starts the builds that wait, in order, while slots are free; false (with
  // *status) when fatal.
  bool launchWaiting(int* status);
  // Drops the oldest connection still in its handshake when there are more
  // than kMaxHandshakes.
  void dropOldestHandshake();
  // Closes the connections that are done, and those whose time ran out.
  void sweep(std::uint64_t now_ms);
  bool startWorker(std::unique_ptr<LaunchContext> ctx, const CommPacket& opening, int* status);
  void reap(const std::vector<bool>& ready, std::size_t first_worker_index,
            const std::vector<int>& pids);
  // The processes re-parented here (the dispatcher is their subreaper) that
  // are not workers: what ended builds left behind.
  std::vector<int> orphans() const;
  // Reaps ended orphans, at most once a second and never while a logon
  // runs (PAM waits for its own helpers).
  void reapOrphans(std::uint64_t now_ms);
  bool logonRunning() const;

  ServerSettings& settings_;
  bool serial_;
  int max_workers_;
  bool prefer_v4_ = false;
  std::map<int, std::unique_ptr<LaunchContext>> workers_;  // by process id
  std::list<std::unique_ptr<Connection>> connections_;     // in accept order
  platform::UniqueFd wake_read_;                           // a logon thread's end is a byte here
  platform::UniqueFd wake_write_;
  std::uint64_t last_orphan_scan_ms_ = 0;
  // What killed workers left, ended and removed a step at a time.
  BuildLeftovers leftovers_;
  std::optional<std::vector<AddressRange>> trusted_proxies_;  // kTrustedProxiesEnv
};

int Dispatcher::run() {
  if (!serial_) QX_TRACE(kTraceSource, "Enter %s", "ServerProc");
  // What a killed worker's build leaves behind comes here, to be ended.
  platform::Status reaper = platform::becomeChildSubreaper();
  if (!reaper.ok()) traceLastError(reaper.error().call, reaper.error().code);
  {
    platform::Result<std::pair<platform::UniqueFd, platform::UniqueFd>> pair =
        platform::socketPair();
    if (!pair.ok()) {
      Error("%s", platform::describe(pair.error()).c_str());
      return -1;
    }
    wake_read_ = std::move(pair->first);
    wake_write_ = std::move(pair->second);
  }
  std::vector<int> fds;
  std::vector<int> pids;
  std::vector<Connection*> watched;
  std::vector<bool> ready;
  while (true) {
    int status = 0;
    if (!launchWaiting(&status)) return status;
    fds.clear();
    pids.clear();
    watched.clear();
    std::size_t waiting = 0;
    std::uint64_t now = platform::monotonicMillis();
    long long timeout = -1;
    for (const auto& c : connections_) {
      if (c->stage == Connection::Stage::kReady) ++waiting;
      if (c->stage != Connection::Stage::kOpening && c->stage != Connection::Stage::kAuth) continue;
      watched.push_back(c.get());
      long long left =
          c->reader.deadlineMs() > now ? static_cast<long long>(c->reader.deadlineMs() - now) : 0;
      if (timeout < 0 || left < timeout) timeout = left;
    }
    // With as many builds waiting for a slot as it keeps, new clients wait
    // in the backlog.
    const bool listen = waiting < kMaxWaitingBuilds;
    fds.push_back(listen ? settings_.listen_v6 : -1);
    fds.push_back(listen ? settings_.listen_v4 : -1);
    fds.push_back(wake_read_.get());
    for (Connection* c : watched) fds.push_back(c->socket());
    bool fallback = false;
    for (const auto& [pid, ctx] : workers_) {
      pids.push_back(pid);
      fds.push_back(ctx->process.waitFd());
      if (ctx->process.waitFd() < 0) fallback = true;
    }
    // Without pidfds ended workers are looked for ten times a second; left
    // out lines about connections are counted within a second; orphans are
    // looked for once a second.
    if (fallback || !flushPeerErrors(now)) timeout = timeout < 0 ? 100 : std::min(timeout, 100LL);
    if (const long long step = leftovers_.nextStepMs(); step >= 0) {
      timeout = timeout < 0 ? step : std::min(timeout, step);
    }
    timeout = timeout < 0 ? 1000 : std::min(timeout, 1000LL);
    platform::Result<std::vector<bool>> events =
        platform::waitForEvents(fds, static_cast<int>(timeout));
    if (!events.ok()) {
      // "Select" is kept on purpose though the wait is a poll: log readers
      // and tools match this text.
      QX_TRACE(kTraceSource, "Select failed. Error code = %d", events.error().code);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ready = std::move(events).value();
    const std::size_t first_watched = 3;
    if (!workers_.empty()) reap(ready, first_watched + watched.size(), pids);
    if (ready[2]) {
      char drain[64];
      while (platform::recvSome(wake_read_.get(), drain, sizeof drain, true)
                 .valueOr(platform::Received{platform::RecvState::kWouldBlock, 0})
                 .state == platform::RecvState::kData) {
      }
    }
    for (const auto& c : connections_) {
      if (c->stage == Connection::Stage::kLogon && c->logon_done.load()) logonEnded(*c);
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (ready[first_watched + i]) advance(*watched[i]);
    }
    sweep(platform::monotonicMillis());
    reapOrphans(platform::monotonicMillis());
    leftovers_.step(pids, logonRunning());
    if (ready[0] || ready[1]) {
      // Both ready: take them in turn, so neither family waits for ever.
      bool take_v6 = ready[0] && (!ready[1] || !prefer_v4_);
      if (ready[0] && ready[1]) prefer_v4_ = !prefer_v4_;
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
    const int worker_pid = workerPid(*it->second);
    if (!status.ok()) {
      QX_TRACE(kTraceSource, "Command ended - lastError=%d", status.error().code);
    } else {
      QX_TRACE(kTraceSource, "Command ended - status=%d", *status);
    }
    const LaunchContext& ctx = *it->second;
    const std::uint32_t uid = ctx.logged_on ? ctx.account.uid : platform::effectiveUid();
    workers_.erase(it);
    // Ended by a signal, with no chance to end its build.
    if (status.ok() && endedBySignal(*status)) {
      leftovers_.workerKilled(worker_pid, uid);
    }
  }
}

std::vector<int> Dispatcher::orphans() const {
  std::vector<int> found;
  for (int pid : platform::ownChildren()) {
    if (workers_.count(pid) == 0) found.push_back(pid);
  }
  return found;
}

bool Dispatcher::logonRunning() const {
  for (const auto& c : connections_) {
    if (c->stage == Connection::Stage::kLogon) return true;
  }
  return false;
}

void Dispatcher::reapOrphans(std::uint64_t now_ms) {
  if (now_ms < last_orphan_scan_ms_ + 1000 || logonRunning()) return;
  last_orphan_scan_ms_ = now_ms;
  for (int pid : orphans()) platform::reapIfEnded(pid);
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
  QX_TRACE(kTraceSource, "Got a job");
  setKeepAlive(sock);
  connections_.push_back(std::make_unique<Connection>(sock, peerText(sock)));
  identify(*connections_.back());
  dropOldestHandshake();
  // Data that came with the connection is taken at once.
  advance(*connections_.back());
  sweep(platform::monotonicMillis());
  return true;
}

void Dispatcher::dropOldestHandshake() {
  std::size_t in_handshake = 0;
  Connection* oldest = nullptr;
  for (const auto& c : connections_) {
    if (c->finished || c->loggedOn()) continue;
    ++in_handshake;
    if (oldest == nullptr) oldest = c.get();
  }
  if (in_handshake <= kMaxHandshakes || oldest == nullptr) return;
  peerError(oldest->peer, "dropped: more than " + std::to_string(kMaxHandshakes) +
                              " connections are in their handshake; this one is the oldest.\n");
  oldest->finished = true;
}

void Dispatcher::identify(Connection& c) {
  platform::Result<platform::PeerAddr> peer = platform::peerAddress(c.socket());
  if (peer.ok()) c.ctx->remote_host = addressText(*peer);
  if (trusted_proxies_) c.reader.expectProxyHeader(peer.ok() && addressInRanges(*peer, *trusted_proxies_));
}

void Dispatcher::takeProxySource(Connection& c) {
  if (!c.reader.proxySource() || c.ctx->address_from_proxy) return;
  const std::string client = addressText(*c.reader.proxySource());
  c.peer = client + " via " + c.peer;
  c.ctx->remote_host = client;
  c.ctx->address_from_proxy = true;
}

void Dispatcher::advance(Connection& c) {
  try {
    if (c.finished) return;
    const bool whole = c.reader.readAvailable();
    takeProxySource(c);
    if (!whole) return;
    if (c.stage == Connection::Stage::kOpening) {
      openingArrived(c);
    } else if (c.stage == Connection::Stage::kAuth) {
      authArrived(c);
    }
  } catch (const QXException& e) {
    // One client's failure ends that client's connection, never the
    // dispatcher.
    takeProxySource(c);
    peerError(c.peer, e.getMessage());
    if (c.stage == Connection::Stage::kOpening) {
      QX_TRACE(kTraceSource, "$$$ should not be here ctype = %d", COMM_TYPE_NONE);
    }
    c.finished = true;
  }
}

void Dispatcher::openingArrived(Connection& c) {
  const int sock = c.socket();
  int command = COMM_TYPE_NONE;
  int compat = 1;
  try {
    c.reader.parse(c.opening, PacketType::kComm);
    command = c.opening.command;
    compat = compareVersions(c.opening.peerVersion().c_str(), kServerVersion);
  } catch (const QXException& e) {
    peerError(c.peer, e.getMessage());
    command = COMM_TYPE_NONE;
  }
  c.finished = true;
  if (command == COMM_TYPE_QUERY) {
    std::string host = platform::hostName();
    std::string info = msgGet(msg::kServerInfo, settings_.program_path, kOperatingSystem,
                              kServerVersion, settings_.auth_mode, host);
    reply(sock, c.opening, COMM_TYPE_SERVER_INFO, 0, info);
    return;
  }
  if (command != COMM_TYPE_START) {
    QX_TRACE(kTraceSource, "$$$ should not be here ctype = %d", command);
    return;
  }
  if (compat == -1) {
    reply(sock, c.opening, COMM_TYPE_ABORT, 0, msgGet(msg::kForeignServer, "ORV"));
    return;
  }
  if (compat == -2) {
    reply(sock, c.opening, COMM_TYPE_ABORT, 0,
          msgGet(msg::kIncompatibleClient, c.opening.peerVersion(), kServerVersion));
    return;
  }
  char traced_peer[128];
  QX_TRACE(kTraceSource, "Peer is %s", PeerAddress(sock, traced_peer, sizeof traced_peer));
  c.finished = false;
  if (settings_.auth_mode == 0) {
    c.stage = Connection::Stage::kReady;
    return;
  }
  c.stage = Connection::Stage::kAuth;
  CommPacket(COMM_TYPE_SEND_AUTH).send(sock, 0);
}

void Dispatcher::authArrived(Connection& c) {
  c.reader.parse(c.auth, PacketType::kAuth);
  const std::string name = c.auth.user.value_or(std::string());
  if (settings_.auth_mode == 1 && name == kGuestUser) {
    reply(c.socket(), c.opening, COMM_TYPE_ABORT, 0, msgGet(msg::kUserPasswordRequired));
    c.finished = true;
    return;
  }
  // PAM delays a failure by about two seconds on purpose: on a thread of its
  // own that costs the other clients nothing.
  c.stage = Connection::Stage::kLogon;
  const int wake = wake_write_.get();
  Connection* conn = &c;
  c.logon = std::thread([conn, wake, remote_host = c.ctx->remote_host] {
    conn->outcome = checkPassword(conn->auth, remote_host);
    conn->logon_done.store(true);
    const char byte = 1;
    (void)platform::sendSome(wake, &byte, 1);
  });
}

void Dispatcher::logonEnded(Connection& c) {
  c.logon.join();
  const std::string name = c.auth.user.value_or(std::string());
  if (finishLogon(c.auth, c.outcome, *c.ctx) != 0) {
    reply(c.socket(), c.opening, COMM_TYPE_ABORT, serial_ ? 1 : 0,
          msgGet(msg::kNotAuthorized, name));
    peerError(c.peer, "the logon of " + name + " failed: " + c.ctx->refusal + ".\n");
    c.finished = true;
    return;
  }
  std::string domain;
  splitDomainUser(name, &domain, &c.ctx->user);
  c.ctx->logged_on = true;
  c.ctx->trill = trillFromRequest(c.auth);
  c.stage = Connection::Stage::kReady;
}

bool Dispatcher::launchWaiting(int* status) {
  for (auto& c : connections_) {
    if (static_cast<int>(workers_.size()) >= max_workers_) break;
    if (c->finished || c->stage != Connection::Stage::kReady) continue;
    c->finished = true;
    // The job state the launch reads is this job's.
    settings_.worker_user = c->ctx->logged_on ? c->ctx->user : std::string();
    if (c->ctx->trill) settings_.trill = true;
    try {
      if (!startWorker(std::move(c->ctx), c->opening, status)) return false;
    } catch (const QXException& e) {
      QX_TRACE(kTraceSource, "%s", e.getMessage());
    }
  }
  sweep(platform::monotonicMillis());
  return true;
}

void Dispatcher::sweep(std::uint64_t now_ms) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = **it;
    if (!c.finished &&
        (c.stage == Connection::Stage::kOpening || c.stage == Connection::Stage::kAuth)) {
      try {
        c.reader.checkDeadline(now_ms);
      } catch (const QXException& e) {
        peerError(c.peer, e.getMessage());
        if (c.stage == Connection::Stage::kOpening) {
          QX_TRACE(kTraceSource, "$$$ should not be here ctype = %d", COMM_TYPE_NONE);
        }
        c.finished = true;
      }
    }
    // A logon in progress is collected when its thread has answered.
    if (c.finished && !(c.stage == Connection::Stage::kLogon && !c.logon_done.load())) {
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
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
  {
    std::optional<std::vector<AddressRange>> proxies;
    std::string bad;
    if (!loadTrustedProxies(&proxies, &bad)) {
      std::string text = std::string(kTrustedProxiesEnv) + ": \"" + bad +
                         "\" is neither an address nor an address/prefix range.\n";
      _talk("%s", text.c_str());
      std::fputs(text.c_str(), stderr);
      std::fflush(stderr);
      return -1;
    }
  }
  // Nothing has authenticated on the dispatcher's connections: small packets only.
  setPeerAuthenticated(false);
  int family6 = platform::kFamilyInet6;
  int family4 = platform::kFamilyInet;
  InitSockSv(s.port.c_str(), &s.listen_v6, s.local_host_only ? 1 : 0, &family6, 1);
  InitSockSv(s.port.c_str(), &s.listen_v4, s.local_host_only ? 1 : 0, &family4, 1);
  // A crowd of connections must not fill the backlog before the dispatcher
  // takes them: the longest the system grants.
  const int backlog = platform::maxListenBacklog();
  for (int listener : {s.listen_v6, s.listen_v4}) {
    if (listener >= 0) (void)platform::listenOn(listener, backlog);
  }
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
