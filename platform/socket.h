#pragma once
// A thin layer over the system's stream sockets, so that portable code never
// includes a socket header. Sockets are plain int descriptors (negative = no
// socket), always opened close-on-exec. Expected outcomes (refused, timed
// out, peer closed) come back as values: 0 or a system error number (errno),
// never as exceptions. No state except SIGPIPE being ignored once.

#include <cstddef>
#include <string>
#include <vector>

namespace qx::platform {

// Address families as the resolver reports them (checked against the system
// headers where they are defined).
constexpr int kFamilyUnspec = 0;
constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 10;

// System error numbers the transport distinguishes.
extern const int kErrInterrupted;  // EINTR
extern const int kErrInProgress;   // EINPROGRESS
extern const int kErrTimedOut;     // ETIMEDOUT
extern const int kErrRefused;      // ECONNREFUSED
extern const int kErrWouldBlock;   // EAGAIN / EWOULDBLOCK
extern const int kErrBadSocket;    // EBADF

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

// Resolves host:port for stream sockets with a numeric service. host null =
// the wildcard address when passive, else the local host. family 0 = any.
// Returns 0, or the resolver's (negative) error code for resolverErrorText.
int resolve(const char* host, const char* port, int family, bool passive,
            std::vector<ResolvedAddr>* out);

// A new socket (close-on-exec), or -1 with *err set.
int createSocket(int family, int socktype, int protocol, int* err);
// A connected pair of local stream sockets (close-on-exec): 0 or errno.
int socketPair(int* first, int* second);
void closeSocket(int fd);

// Socket options: each returns 0 or errno.
int setReuseAddr(int fd);
int setNoDelay(int fd);
int setV6Only(int fd);
// Keepalive probes after `idle_s` seconds of silence, every `interval_s`
// seconds, the connection failing after `count` unanswered ones.
int setKeepAlive(int fd, int idle_s, int interval_s, int count);

int bindTo(int fd, const ResolvedAddr& where);
int listenOn(int fd, int backlog);
// Blocking connect: 0 or errno (kErrRefused, kErrTimedOut, other). An
// interrupted connect is waited out rather than reported.
int connectTo(int fd, const ResolvedAddr& where);

// Accepts one connection (close-on-exec), retrying when interrupted. On
// success the peer's numeric host and port text are written to host / port
// (either may be null); on failure returns -1 with *err set.
int acceptOn(int fd, std::string* host, std::string* port, int* err);

// Waits until one of fds[0..count) is readable (count 1 or 2); timeout_ms -1
// = for ever. Returns the number ready (ready[i] tells which), 0 on time-out,
// -1 with *err on failure. Interruptions are retried with the time left.
int waitReadable(const int* fds, int count, long long timeout_ms, bool* ready, int* err);

// One send (never raises SIGPIPE) / one receive. Bytes moved, or -1 with
// *err. recvSome with dont_wait returns -1 / kErrWouldBlock instead of
// blocking. A receive of 0 bytes means the peer closed.
long sendSome(int fd, const void* buf, std::size_t len, int* err);
long recvSome(int fd, void* buf, std::size_t len, bool dont_wait, int* err);

// Shuts the sending direction, so the peer reads end of stream: 0 or errno.
int shutdownWrite(int fd);

// The peer's address: family and its raw address bytes (4 or 16). 0 or
// errno.
int peerAddress(int fd, int* family, unsigned char bytes[16]);
// The local port of a bound socket, or -1.
int localPort(int fd);

// Error texts into the caller's buffer (always terminated): errno values and
// resolver codes.
void errorText(int err, char* buf, std::size_t size);
void resolverErrorText(int code, char* buf, std::size_t size);

// Makes writes to a closed connection return EPIPE instead of killing the
// process. Idempotent.
void ignoreSigpipe();

}  // namespace qx::platform
