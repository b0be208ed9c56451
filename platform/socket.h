#pragma once
// Stream sockets, so that portable code never includes a socket header:
// resolving, listening, connecting, accepting, waiting, sending and
// receiving, socket options and wait limits, and the trace collector's
// connection. Every socket is opened close-on-exec. Failures come back as
// SysError (platform/error.h); expected outcomes (peer closed, nothing to
// read yet, time-out) are values. No state except SIGPIPE being ignored.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace qx::platform {

// Address families as the resolver reports them (checked against the system
// headers where they are defined).
constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 10;

// One entry of a resolved address list, copied out of the resolver's list.
struct ResolvedAddr {
  int flags = 0;
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  bool has_canonname = false;
  std::string canonname;
  // The socket address; empty when the resolver gave none.
  std::vector<unsigned char> addr;
};

// A resolver failure: getaddrinfo's (negative) code, worded by
// resolverErrorText, not by errorText.
struct ResolveError {
  int code = 0;
};

// Resolves host:port for stream sockets with a numeric service. host null =
// the wildcard address when passive, else the local host. family 0 = any.
Result<std::vector<ResolvedAddr>, ResolveError> resolve(const char* host, const char* port,
                                                        int family, bool passive);
std::string resolverErrorText(int code);

// The machine's host name (gethostname); empty on failure.
std::string hostName();

Result<UniqueFd> createSocket(int family, int socktype, int protocol);
// A connected pair of local stream sockets.
Result<std::pair<UniqueFd, UniqueFd>> socketPair();
void closeSocket(int fd);

Status setReuseAddr(int fd);
Status setNoDelay(int fd);
Status setV6Only(int fd);
// Keepalive probes after `idle_s` seconds of silence, every `interval_s`
// seconds, the connection failing after `count` unanswered ones.
Status setKeepAlive(int fd, int idle_s, int interval_s, int count);
// A receive that waits longer than `seconds` fails as if the connection had
// broken (it reports "would block").
Status setReceiveTimeout(int fd, int seconds);
// A send that can pass no byte at all for `seconds` fails.
Status setSendTimeout(int fd, int seconds);
// The socket's receive buffer (SO_RCVBUF; the system doubles the value and
// keeps it within its bounds).
Status setReceiveBuffer(int fd, int bytes);

Status bindTo(int fd, const ResolvedAddr& where);
Status listenOn(int fd, int backlog);
// The longest backlog of pending connections the system grants
// (/proc/sys/net/core/somaxconn, else SOMAXCONN). listenOn again with it on
// a listening socket raises that socket's backlog.
int maxListenBacklog();
// Blocking connect. An interrupted connect is waited out rather than
// reported.
Status connectTo(int fd, const ResolvedAddr& where);

// Connects an IPv4 socket to `host` (a name, else a dotted address) and
// `port`, giving up after `timeout_ms`; sends on it give up after that time
// too, so a peer that stops reading cannot stall the sender.
Result<UniqueFd> connectTcp4(const std::string& host, int port, int timeout_ms);

struct Accepted {
  UniqueFd socket;
  std::string host;  // the peer's numeric address
  std::string port;  // and port, as text
};
// Accepts one connection, retrying when interrupted.
Result<Accepted> acceptOn(int fd);

// Waits until one of `fds` (one or two; negative entries are ignored) is
// readable, hung up or in error; timeout_ms -1 = for ever. Which are ready,
// none on time-out. Interruptions are waited out with the time left.
Result<std::array<bool, 2>> waitReadable(std::initializer_list<int> fds, long long timeout_ms);

// Makes `fd` non-blocking (a receive or send that cannot go on at once
// fails with kErrWouldBlock), or blocking again. Only this descriptor's
// open file is changed: the other end of a pair keeps its mode.
Status setNonBlocking(int fd, bool on);

// What to wait for on one descriptor, and what was found.
struct IoWait {
  int fd = -1;  // negative: ignored
  bool read = false;
  bool write = false;
};
struct IoReady {
  bool read = false;   // readable, hung up or in error
  bool write = false;  // writable, or in error
};
// Waits up to `timeout_ms` (-1: for ever) until one entry of `waits` is
// ready as asked; one answer per entry (all false on time-out or
// interruption).
Result<std::vector<IoReady>> waitForIo(const std::vector<IoWait>& waits, long long timeout_ms);

// One send, never raising SIGPIPE: the bytes it passed.
Result<std::size_t> sendSome(int fd, const void* buf, std::size_t len);
// One send that never blocks: "would block" (kErrWouldBlock) while the
// socket's buffer is full.
Result<std::size_t> sendSomeNow(int fd, const void* buf, std::size_t len);
// Waits at most `timeout_ms` until `fd` can take bytes, or is in error:
// false when the time ran out or a signal interrupted the wait.
Result<bool> waitWritable(int fd, int timeout_ms);
// Sends all of `data`, over short sends and interruptions.
Status sendAll(int fd, const void* data, std::size_t size);

// What one receive found.
enum class RecvState {
  kData,        // `bytes` bytes arrived
  kClosed,      // the peer closed its side
  kWouldBlock,  // nothing there yet (dont_wait), or the receive wait limit ran out
};
struct Received {
  RecvState state = RecvState::kData;
  std::size_t bytes = 0;
};
// One receive; with `dont_wait` it never blocks.
Result<Received> recvSome(int fd, void* buf, std::size_t len, bool dont_wait);

// Shuts the sending direction, so the peer reads end of stream.
Status shutdownWrite(int fd);

struct PeerAddr {
  int family = 0;
  std::array<unsigned char, 16> bytes{};  // 4 used for IPv4, 16 for IPv6
};
Result<PeerAddr> peerAddress(int fd);
// Whether `host` (a name or a numeric address) resolves to `addr`; an IPv4
// address and its IPv4-mapped IPv6 form count as the same. False when it
// does not resolve.
bool resolvesTo(const std::string& host, const PeerAddr& addr);
// A numeric IPv4 ("192.0.2.1") or IPv6 ("2001:db8::1") address; nothing for
// any other text (names are not resolved).
std::optional<PeerAddr> parseNumericAddress(const std::string& text);
// The local port of a bound socket.
Result<int> localPort(int fd);

// Makes writes to a closed connection fail with EPIPE instead of ending the
// process. Idempotent.
void ignoreSigpipe();

}  // namespace qx::platform
