// Socket transport over the platform's stream sockets (platform/socket.h).
// The trace lines and messages are those the peers' administrators know;
// keep them byte for byte.
#include "protocol/tcpfns.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\tcpfns";

// The process-wide state of the transport.
int g_started = 0;
// The pace the peer of one socket must keep, while its owner lives.
ReceivePace* g_pace = nullptr;
// The read-ahead of one socket, while its owner lives (per thread: tests run
// both ends of a connection in one process).
thread_local ReceiveBuffer* g_read_ahead = nullptr;
int g_alternate = 0;
char g_error_text[1024] = "";
SocketSide g_side = SocketSide::kServer;

constexpr int kBacklog = 50;
constexpr std::size_t kBoundary = 65536;

// The detailed lines of Connect: only with ZEB_TRACE set (and tracing on).
bool detailTrace() { return std::getenv("ZEB_TRACE") != nullptr; }

#define QX_TRACE_Z(...)                                     \
  do {                                                      \
    if (detailTrace()) QX_TRACE(kTraceSource, __VA_ARGS__); \
  } while (0)

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Copies `text` into the process-wide error text buffer (cut to fit).
const char* keepErrorText(const std::string& text) {
  std::snprintf(g_error_text, sizeof g_error_text, "%s", text.c_str());
  return g_error_text;
}

const char* resolverText(int code) { return keepErrorText(platform::resolverErrorText(code)); }

[[noreturn]] void raiseBroken() {
  if (g_side == SocketSide::kClient) raiseMsgCoded(msg::kServerConnBroken);
  raiseMsgCoded(msg::kClientConnBroken);
}

}  // namespace

void setSocketSide(SocketSide side) { g_side = side; }
SocketSide socketSide() { return g_side; }

int socket_init(int /*minor*/, int /*major*/) {
  if (g_started) return 0;
  // Nothing to start on this platform but the SIGPIPE rule: a peer that
  // closes must show up as a failed send, not end the process.
  platform::ignoreSigpipe();
  g_started = 1;
  return 0;
}

int socket_fini() {
  if (!g_started) return 0;
  g_started = 0;
  return 0;
}

int Connect(const char* host, const char* port, int attempts, int* family) {
  if (host != nullptr && host[0] == '\0') host = nullptr;
  if (port == nullptr || port[0] == '\0')
    raiseMsg(msg::kConnectFailed, host != nullptr ? host : "<null>", "<null>");

  QX_TRACE_Z("Enter Connect");
  socket_init();
  QX_TRACE_Z("hostName = %s portname = %s\n", host != nullptr ? host : "(null)", port);

  auto resolved = platform::resolve(host, port, family != nullptr ? *family : 0,
                                    /*passive=*/false);
  if (!resolved.ok()) {
    QX_TRACE(kTraceSource, "getaddrinfo: (%s)", resolverText(resolved.error().code));
    raiseMsg(msg::kSystemFunction, "TCP/IP", "getaddrinfo");
  }
  const std::vector<platform::ResolvedAddr>& list = *resolved;
  if (list.empty() || list.front().addr.empty())
    raiseMsg(msg::kSystemFunction, "TCP/IP", "getaddrinfo");
  QX_TRACE_Z("Successful getaddrinfo");

  if (attempts < 1) attempts = 1;
  QX_TRACE_Z("Looking for a valid socket to talk to server.");
  enum class Failure { kNone, kSocket, kOption, kConnect } last = Failure::kNone;
  int last_socket_error = 0;

  auto one_pass = [&](bool* keep_trying) -> int {
    for (const platform::ResolvedAddr& r : list) {
      // An entry without an address cannot be tried at all.
      if (r.addr.empty()) continue;
      platform::Result<platform::UniqueFd> s = platform::SysError{};
      for (int tries = 0; tries < attempts; ++tries) {
        if (tries > 0) sleepMs(1000);
        s = platform::createSocket(r.family, r.socktype, r.protocol);
        if (s.ok()) break;
      }
      if (!s.ok()) {
        last = Failure::kSocket;
        last_socket_error = s.error().code;
        QX_TRACE_Z("socket: %s", keepErrorText(platform::errorText(last_socket_error)));
        continue;
      }
      if (platform::Status st = platform::setNoDelay(s->get()); !st.ok()) {
        last = Failure::kOption;
        QX_TRACE(kTraceSource, "setsockopt : %s", SocketErrorText(st.code()));
        continue;
      }
      platform::Status connected = platform::connectTo(s->get(), r);
      if (connected.ok()) {
        QX_TRACE_Z("socket, setsockopt, and connect successful");
        if (family != nullptr) *family = r.family;
        return s->release();
      }
      QX_TRACE(kTraceSource, "Connect failure: errno = %d", connected.code());
      last = Failure::kConnect;
      *keep_trying = connected.code() == platform::kErrTimedOut;
    }
    return -1;
  };
  int s = tcpfns_detail::connectPasses(attempts, one_pass, sleepMs);
  if (s >= 0) {
    QX_TRACE_Z("Successful socket creation and connection");
    QX_TRACE_Z("Exit Connect - success");
    return s;
  }

  QX_TRACE_Z("Could not find valid socket. Could not open socket and connect");
  QX_TRACE_Z("Exit Connect - failure");
  switch (last) {
    case Failure::kSocket:
      raiseMsg(msg::kSocketCreate, last_socket_error);
    case Failure::kOption:
      raiseMsg(msg::kSystemFunction, "TCP/IP", "setsockopt");
    case Failure::kConnect:
      raiseMsg(msg::kConnectFailed, host != nullptr ? host : "<null>", port);
    case Failure::kNone:
      break;
  }
  return -1;
}

namespace tcpfns_detail {

int connectPasses(int attempts, const std::function<int(bool*)>& pass,
                  const std::function<void(long)>& pause) {
  if (attempts < 1) attempts = 1;
  bool keep_trying = true;
  long pause_ms = 1000;
  for (int passes_left = attempts;;) {
    int s = pass(&keep_trying);
    if (s >= 0) return s;
    if (!keep_trying || --passes_left <= 0) return -1;
    // Only after time-outs: give a busy server more time each pass.
    pause(pause_ms);
    pause_ms += 1000;
  }
}

}  // namespace tcpfns_detail

void InitSockSv(const char* port, int* sock, int localHostOnly, int* family, int quiet) {
  QX_TRACE(kTraceSource, "Enter: %s", "InitSockSv");
  socket_init();
  *sock = -1;

  const int asked = family != nullptr ? *family : 0;
  auto resolved = platform::resolve(localHostOnly ? "localhost" : nullptr, port, asked,
                                    /*passive=*/true);
  if (!resolved.ok()) {
    QX_TRACE(kTraceSource, "getaddrinfo: (%s)", resolverText(resolved.error().code));
    if (quiet) return;
    raiseMsg(msg::kSystemFunction, "TCP/IP", "getaddrinfo");
  }
  const std::vector<platform::ResolvedAddr>& list = *resolved;
  if (list.empty() || list.front().addr.empty()) {
    if (quiet) return;
    raiseMsg(msg::kSystemFunction, "TCP/IP", "getaddrinfo");
  }

  if (asked == 0) {
    for (const platform::ResolvedAddr& r : list) {
      QX_TRACE(kTraceSource, "r->ai_flags=%d", r.flags);
      QX_TRACE(kTraceSource, "r->ai_family=%d,(AF_INET = %d, AF_INET6 = %d)", r.family,
               platform::kFamilyInet, platform::kFamilyInet6);
      QX_TRACE(kTraceSource, "r->ai_socktype=%d", r.socktype);
      QX_TRACE(kTraceSource, "r->ai_protocol=%d", r.protocol);
      QX_TRACE(kTraceSource, "r->ai_canonname=%s",
               r.has_canonname ? r.canonname.c_str() : "(null)");
    }
    auto first_other = std::find_if(list.begin(), list.end(), [](const platform::ResolvedAddr& r) {
      return r.family != platform::kFamilyInet;
    });
    if (first_other != list.end() && first_other != list.begin()) {
      QX_TRACE(kTraceSource, "Detected that getaddrinfo return addr list of dual system and");
      QX_TRACE(kTraceSource, "   IPv4 address occurred first rather than IPv6.");
      QX_TRACE(kTraceSource,
               "Will now attempt to compensate.  Attempting to use IPv6 "
               "address first.");
      int v6 = platform::kFamilyInet6;
      InitSockSv(port, sock, localHostOnly, &v6, 1);
      if (*sock >= 0) {
        if (family != nullptr) *family = platform::kFamilyInet6;
        QX_TRACE(kTraceSource, "Attempt to compensate succeeded.");
        return;
      }
      QX_TRACE(kTraceSource,
               "Attempt to compensate failed; could not connect to an IPv6 "
               "socket.");
      QX_TRACE(kTraceSource, "Will now use original address list.");
      *sock = -1;
    }
  }

  QX_TRACE(kTraceSource, "Looking for a valid socket to accept client requests.");
  const platform::ResolvedAddr* bound = nullptr;
  for (const platform::ResolvedAddr& r : list) {
    QX_TRACE(kTraceSource, "r->ai_family=%d", r.family);
    QX_TRACE(kTraceSource, "r->ai_socktype=%d", r.socktype);
    QX_TRACE(kTraceSource, "r->ai_protocol=%d", r.protocol);
    platform::Result<platform::UniqueFd> created =
        platform::createSocket(r.family, r.socktype, r.protocol);
    if (!created.ok()) {
      QX_TRACE(kTraceSource, "socket: %s", SocketErrorText(created.error().code));
      continue;
    }
    const int s = created->get();
    platform::Status st;
    if (!(st = platform::setReuseAddr(s)).ok()) {
      QX_TRACE(kTraceSource, "setsockopt: %s", SocketErrorText(st.code()));
    } else if (!(st = platform::setNoDelay(s)).ok()) {
      QX_TRACE(kTraceSource, "setsockopt : %s", SocketErrorText(st.code()));
    } else if (r.family == platform::kFamilyInet6 && !(st = platform::setV6Only(s)).ok()) {
      // Without it the IPv6 listener would also take the IPv4 port, and the
      // IPv4 listener beside it could not bind.
      QX_TRACE(kTraceSource, "setsockopt: %s", SocketErrorText(st.code()));
    } else if (!(st = platform::bindTo(s, r)).ok()) {
      QX_TRACE(kTraceSource, "bind: %s", SocketErrorText(st.code()));
    } else {
      QX_TRACE(kTraceSource, "socket, setsockopt, and bind successful");
      *sock = created->release();
      bound = &r;
      break;
    }
    *sock = -1;
  }
  if (bound == nullptr) {
    QX_TRACE(kTraceSource, "Could not find valid socket to accept client requests.");
    if (quiet) return;
    raiseMsg(msg::kSystemFunction, "TCP/IP", "socket, setsockopt, or bind");
  }

  platform::Status listening = platform::listenOn(*sock, kBacklog);
  if (!listening.ok()) {
    platform::closeSocket(*sock);
    *sock = -1;
    QX_TRACE(kTraceSource, "listen: %s", SocketErrorText(listening.code()));
    QX_TRACE(kTraceSource, "Could not find valid socket to accept client requets.");
    if (quiet) return;
    raiseMsg(msg::kSystemFunction, "TCP/IP", "listen");
  }
  QX_TRACE(kTraceSource, "Found valid socket to accept client requests.");
  if (family != nullptr) *family = bound->family;
  QX_TRACE(kTraceSource, "Exit: %s", "InitSockSv");
}

int AcceptClient(int sock1, int timeout, int sock2) {
  int chosen;
  if (timeout == -1 && (sock1 < 0 || sock2 < 0)) {
    chosen = std::max(sock1, sock2);
  } else {
    int ready = -1;
    if (WaitReadable(timeout, sock1, sock2, &ready) == 0) return -2;
    chosen = ready;
  }
  platform::Result<platform::Accepted> accepted =
      chosen >= 0
          ? platform::acceptOn(chosen)
          : platform::Result<platform::Accepted>(platform::SysError{"accept", platform::kErrBadFd});
  int s = -1;
  if (accepted.ok()) {
    s = accepted->socket.release();
    // Accepted sockets must send small command packets at once, like ours.
    platform::setNoDelay(s);
    QX_TRACE(kTraceSource, "Received request from host=(%s) port=(%s)", accepted->host.c_str(),
             accepted->port.c_str());
  } else {
    const int err = accepted.error().code;
    QX_TRACE(kTraceSource, "accept: Error: %d %s", err, SocketErrorText(err));
  }
  QX_TRACE(kTraceSource, "socket accepted : %d", s);
  // Callers read the reason from errno, as after accept itself; set last, so
  // that the trace cannot change it.
  if (!accepted.ok()) platform::setLastErrno(accepted.error().code);
  return s;
}

int WaitReadable(int timeout, int sock1, int sock2, int* ready) {
  int fds[2] = {-1, -1};
  int count = 0;
  if (sock1 < 0) {
    if (sock2 >= 0) fds[count++] = sock2;
  } else {
    fds[count++] = sock1;
    if (sock2 > 0 && sock2 != sock1) fds[count++] = sock2;
  }
  if (count == 0) {
    // Nothing to wait on: waiting "for ever" would hang the caller.
    if (ready != nullptr) *ready = -1;
    return -1;
  }
  long long ms = timeout < 0 ? -1 : static_cast<long long>(timeout) * 1000;
  platform::Result<std::array<bool, 2>> waited = count == 1
                                                     ? platform::waitReadable({fds[0]}, ms)
                                                     : platform::waitReadable({fds[0], fds[1]}, ms);
  std::array<bool, 2> is_ready{false, false};
  int n = -1;
  if (waited.ok()) {
    is_ready = *waited;
    n = static_cast<int>(is_ready[0]) + static_cast<int>(is_ready[1]);
  }
  if (ready == nullptr) return n;
  if (n < 1) {
    *ready = -1;
  } else if (n == 1) {
    *ready = is_ready[0] ? fds[0] : fds[1];
  } else {
    // Both ready: serve the two listeners in turn.
    int hi = std::max(fds[0], fds[1]);
    int lo = std::min(fds[0], fds[1]);
    if (!g_alternate) {
      *ready = hi;
      g_alternate = 1;
    } else {
      *ready = lo;
      g_alternate = 0;
    }
  }
  return n;
}

std::size_t sendPieceLength(const void* at, std::size_t remaining) {
  auto addr = reinterpret_cast<std::uintptr_t>(at);
  std::size_t to_boundary = kBoundary - (addr % kBoundary);
  return std::min({remaining, kMaxPiece, to_boundary});
}

namespace {
void sendPaced(ReceivePace& pace, int sock, const unsigned char* p, std::size_t len,
               bool in_pieces);
}  // namespace

void SendData(int sock, const void* buf, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
  if (g_pace != nullptr && g_pace->socket() == sock) return sendPaced(*g_pace, sock, p, len, true);
  std::size_t done = 0;
  int interruptions_left = 100000;
  while (done < len) {
    std::size_t piece = sendPieceLength(p + done, len - done);
    platform::Result<std::size_t> sent = platform::sendSome(sock, p + done, piece);
    if (!sent.ok() || *sent == 0) {
      const int err = sent.ok() ? 0 : sent.error().code;
      if (err == platform::kErrInterrupted && --interruptions_left > 0) continue;
      QX_TRACE(kTraceSource, "Tcp/ip errorno= %d", err);
      raiseMsg(msg::kSendFailed, err);
    }
    done += *sent;
  }
}

void SendFrames(int sock, const void* buf, std::size_t len) {
  if (g_pace != nullptr && g_pace->socket() == sock) {
    return sendPaced(*g_pace, sock, static_cast<const unsigned char*>(buf), len, false);
  }
  // sendAll takes what the socket takes per call and goes on after short
  // sends and interruptions.
  platform::Status sent = platform::sendAll(sock, buf, len);
  if (!sent.ok()) {
    QX_TRACE(kTraceSource, "Tcp/ip errorno= %d", sent.code());
    raiseMsg(msg::kSendFailed, sent.code());
  }
}

namespace {

// One receive of at least one byte and at most `len` into `p`, on the paced
// socket: a receive that finds data costs no wait; otherwise it waits in
// steps of at most a second, so the idle limit and the rate are checked
// while the peer sends nothing.
std::size_t recvSomePaced(ReceivePace& pace, int sock, unsigned char* p, std::size_t len,
                          int timeout) {
  double waiting_since = platform::monotonicSeconds();
  bool waited = false;
  // Bounded: every pass either takes bytes or ends in a check that raises
  // once the idle limit has passed.
  while (true) {
    if (waited) {
      pace.check(platform::monotonicSeconds() - waiting_since, timeout);
      platform::Result<std::array<bool, 2>> ready =
          platform::waitReadable({sock}, pace.nextCheckMs());
      if (!ready.ok()) {
        QX_TRACE(kTraceSource, "Tcp/ip error: errno= %d", ready.error().code);
        raiseBroken();
      }
      if (!(*ready)[0]) continue;
    } else {
      pace.check(0, timeout);
    }
    waited = true;
    platform::Result<platform::Received> r = platform::recvSome(sock, p, len, true);
    if (r.ok() && r->state == platform::RecvState::kData) {
      pace.arrived(r->bytes);
      return r->bytes;
    }
    const bool closed = r.ok() && r->state == platform::RecvState::kClosed;
    const int err = !r.ok() ? r.error().code : closed ? 0 : platform::kErrWouldBlock;
    if (!closed && (err == platform::kErrInterrupted || err == platform::kErrWouldBlock)) continue;
    QX_TRACE(kTraceSource, "Tcp/ip error: errno= %d", err);
    raiseBroken();
  }
}

// One receive of at least one byte and at most `len` into `p`, waiting
// `timeout` seconds per wait (-1: a blocking receive).
std::size_t recvSomeBytes(int sock, unsigned char* p, std::size_t len, int timeout) {
  if (g_pace != nullptr && g_pace->socket() == sock) {
    return recvSomePaced(*g_pace, sock, p, len, timeout);
  }
  // Interruptions and spurious wake-ups are retried, but never for ever.
  int retries_left = 100000;
  while (true) {
    platform::Result<platform::Received> r = platform::SysError{"poll", platform::kErrBadFd};
    if (timeout != -1) {
      int w = WaitReadable(timeout, sock, -1, nullptr);
      if (w == 0) {
        QX_TRACE(kTraceSource, "Tcp/ip error: errno= %d", platform::kErrTimedOut);
        raiseBroken();
      }
      // After a wait, take what has arrived without blocking again.
      if (w > 0) r = platform::recvSome(sock, p, len, true);
    } else {
      r = platform::recvSome(sock, p, len, false);
    }
    if (r.ok() && r->state == platform::RecvState::kData) return r->bytes;
    const bool closed = r.ok() && r->state == platform::RecvState::kClosed;
    const int err = !r.ok() ? r.error().code : closed ? 0 : platform::kErrWouldBlock;
    QX_TRACE(kTraceSource, "Tcp/ip error: errno= %d", err);
    // An interrupted receive is tried again; so is a receive that found no
    // data after the wait said there was some. Without a wait, "would block"
    // means a receive time limit set on the socket ran out: a failure.
    bool again = err == platform::kErrInterrupted || err == platform::kErrInProgress ||
                 (timeout != -1 && err == platform::kErrWouldBlock);
    if (!closed && again && --retries_left > 0) continue;
    raiseBroken();
  }
}

// SendData (`in_pieces`, as SendData cuts them) and SendFrames on the paced
// socket: never blocks longer than a check step, so a peer that stops
// reading, or reads a few bytes at a time, is cut by the same pace as one
// that stops sending.
void sendPaced(ReceivePace& pace, int sock, const unsigned char* p, std::size_t len,
               bool in_pieces) {
  std::size_t done = 0;
  double waiting_since = platform::monotonicSeconds();
  // Bounded: every pass either passes bytes or waits one check step, and
  // the check raises once the idle limit has passed.
  while (done < len) {
    pace.check(platform::monotonicSeconds() - waiting_since, -1, true);
    const std::size_t piece = in_pieces ? sendPieceLength(p + done, len - done) : len - done;
    platform::Result<std::size_t> sent = platform::sendSomeNow(sock, p + done, piece);
    if (sent.ok() && *sent > 0) {
      done += *sent;
      pace.arrived(*sent);
      waiting_since = platform::monotonicSeconds();
      continue;
    }
    const int err = sent.ok() ? 0 : sent.error().code;
    if (err == platform::kErrWouldBlock || err == platform::kErrInterrupted) {
      (void)platform::waitWritable(sock, pace.nextCheckMs());
      continue;
    }
    QX_TRACE(kTraceSource, "Tcp/ip errorno= %d", err);
    raiseMsg(msg::kSendFailed, err);
  }
}

}  // namespace

ReceivePace::ReceivePace(int sock, int idle_s, std::size_t min_rate, int window_s)
    : sock_(sock), idle_s_(idle_s), min_rate_(min_rate), window_s_(window_s < 1 ? 1 : window_s) {
  g_pace = this;
}

ReceivePace::~ReceivePace() {
  if (g_pace == this) g_pace = nullptr;
}

void ReceivePace::setRateCheck(bool on) {
  rate_on_ = on && min_rate_ > 0;
  rate_since_ = platform::monotonicSeconds();
  seconds_.clear();
}

void ReceivePace::arrived(std::size_t bytes) {
  const long long now = static_cast<long long>(platform::monotonicSeconds());
  if (!seconds_.empty() && seconds_.back().first == now) {
    seconds_.back().second += bytes;
  } else {
    seconds_.emplace_back(now, bytes);
  }
  while (!seconds_.empty() && seconds_.front().first <= now - window_s_) {
    seconds_.erase(seconds_.begin());
  }
}

int ReceivePace::nextCheckMs() const { return 250; }

void ReceivePace::lastWord(int idle_s) {
  rate_on_ = false;
  interrupt_ = nullptr;
  if (idle_s < idle_s_) idle_s_ = idle_s;
}

void ReceivePace::check(double waited_s, int wait_limit_s, bool sending) {
  constexpr double kInterruptStalledSendS = 1.0;
  if (interrupt_ && (!sending || waited_s >= kInterruptStalledSendS)) interrupt_();
  int idle = idle_s_;
  if (wait_limit_s > 0 && wait_limit_s < idle) idle = wait_limit_s;
  if (waited_s >= idle) {
    QX_TRACE(kTraceSource, "The peer %s nothing for %d seconds", sending ? "took" : "sent", idle);
    raiseMsgCoded(sending ? msg::kClientNotReading : msg::kClientIdle, idle);
  }
  if (!rate_on_) return;
  const double now = platform::monotonicSeconds();
  if (now - rate_since_ < window_s_) return;
  const long long first = static_cast<long long>(now) - window_s_;
  std::size_t sum = 0;
  for (const auto& [second, bytes] : seconds_) {
    if (second > first) sum += bytes;
  }
  if (sum < min_rate_ * static_cast<std::size_t>(window_s_)) {
    QX_TRACE(kTraceSource, "The peer moved %zu bytes in %d seconds", sum, window_s_);
    raiseMsgCoded(sending ? msg::kClientReadsTooSlowly : msg::kClientTooSlow, std::to_string(sum),
                  window_s_, std::to_string(min_rate_));
  }
}

std::size_t RecvData(int sock, void* buf, std::size_t len, int timeout) {
  auto* p = static_cast<unsigned char*>(buf);
  ReceiveBuffer* ahead =
      g_read_ahead != nullptr && g_read_ahead->socket() == sock ? g_read_ahead : nullptr;
  std::size_t got = ahead != nullptr ? ahead->take(p, len) : 0;
  while (got < len) {
    if (ahead != nullptr && len - got < ahead->capacity() / 2) {
      std::size_t room_size = 0;
      unsigned char* room = ahead->room(&room_size);
      ahead->added(recvSomeBytes(sock, room, room_size, timeout));
      got += ahead->take(p + got, len - got);
    } else {
      // Without read-ahead no receive takes more than the frame needs.
      const std::size_t most = ahead != nullptr ? len - got : std::min(len - got, kMaxPiece);
      got += recvSomeBytes(sock, p + got, most, timeout);
    }
  }
  return len;
}

ReceiveBuffer::ReceiveBuffer(int sock, std::size_t capacity)
    : sock_(sock),
      data_(new unsigned char[std::max<std::size_t>(capacity, 64)]),
      capacity_(std::max<std::size_t>(capacity, 64)) {
  g_read_ahead = this;
}

ReceiveBuffer::~ReceiveBuffer() {
  if (g_read_ahead == this) g_read_ahead = nullptr;
}

void ReceiveBuffer::rebind(int sock) {
  sock_ = sock;
  begin_ = end_ = 0;
}

bool ReceiveBuffer::frameBuffered() const {
  // The frame header: magic, then the body length big-endian.
  constexpr std::size_t kHeader = 20;
  if (buffered() < kHeader) return false;
  const unsigned char* h = data_.get() + begin_ + 4;
  const std::size_t body = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                           (std::size_t{h[2]} << 8) | std::size_t{h[3]};
  return buffered() - kHeader >= body;
}

std::size_t ReceiveBuffer::take(void* out, std::size_t len) {
  const std::size_t n = std::min(len, buffered());
  if (n > 0) std::memcpy(out, data_.get() + begin_, n);
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  return n;
}

unsigned char* ReceiveBuffer::room(std::size_t* size) {
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  *size = capacity_ - end_;
  return data_.get() + end_;
}

bool frameBuffered(int sock) {
  return g_read_ahead != nullptr && g_read_ahead->socket() == sock && g_read_ahead->frameBuffered();
}

char* PeerAddress(int sock, char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return buf;
  buf[0] = '\0';
  if (sock < 0) return buf;
  platform::Result<platform::PeerAddr> peer = platform::peerAddress(sock);
  if (!peer.ok()) return buf;
  const int fam = peer->family;
  const std::array<unsigned char, 16>& a = peer->bytes;
  char text[64];
  if (fam == platform::kFamilyInet) {
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  } else if (fam == platform::kFamilyInet6) {
    std::snprintf(text, sizeof text, "%2x%2x:%2x%2x:%2x%2x:%2x%2x:%2x%2x:%2x%2x:%2x%2x:%2x%2x",
                  a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                  a[13], a[14], a[15]);
  } else {
    return buf;
  }
  std::snprintf(buf, size, "%s", text);
  return buf;
}

const char* SocketErrorText(int code) {
  return keepErrorText(code < 0 ? platform::resolverErrorText(code) : platform::errorText(code));
}

void CloseSocket(int sock) {
  if (sock >= 0) platform::closeSocket(sock);
}

int setKeepAlive(int sock, int idleSeconds, int intervalSeconds, int probes) {
  return platform::setKeepAlive(sock, idleSeconds, intervalSeconds, probes).code();
}

}  // namespace qx
