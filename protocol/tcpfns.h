#pragma once
// Socket transport: the lowest layer of the wire protocol, shared by all the
// programs. Free functions over TCP stream sockets, handled as plain int
// handles (a negative value means "no socket"). Sockets belong to the caller,
// who closes them with CloseSocket. The socket work itself is done by
// platform/socket.h; this layer turns its results into the trace lines and
// the catalog messages (QXException) the programs report.
//
// Process-wide state (one thread per process, no locking): the "library
// started" flag, the accept alternation flag, the system error text buffer and
// the side (server or client) that decides which message a broken connection
// raises, and the receive pace of the one socket a worker serves.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qx {

// Which message a failed receive raises: the server programs (dispatcher and
// worker) raise 55 (ZEBE-023, connection to the client broken), the client 54
// (ZEBE-022, connection to the server broken). Both carry the number as code.
enum class SocketSide { kServer, kClient };

// Declared once by each program at start-up; the default is kServer.
void setSocketSide(SocketSide side);
SocketSide socketSide();

// Starts the socket layer once per process (also ignores SIGPIPE). A failed
// start is still marked as started. Returns 0.
int socket_init(int minor = 1, int major = 1);
// Stops it again when started. Returns 0.
int socket_fini();

// Connects to host:port (host null or empty = the local host). `attempts`
// passes at most (below 1 counts as 1); further passes only after a
// connection time-out, with pauses of 1 s, 2 s, 3 s ... A refused connection
// ends at once. `family` (may be null) selects the address family on entry
// (0 = any) and receives the family that connected. Returns the connected
// socket; raises QXException: 43 (ZEBE-011) port missing or connection
// failed, 39 (ZEBE-007) resolver or setsockopt failure, 42 (ZEBE-010) no
// socket could be created. Returns -1 only when the address list had no entry
// to try at all.
int Connect(const char* host, const char* port, int attempts, int* family);

// Opens a listening socket on `port` (decimal text) into *sock (-1 when none
// could be opened): wildcard address, or "localhost" when localHostOnly is
// non-zero; SO_REUSEADDR, TCP_NODELAY, IPV6_V6ONLY on IPv6, backlog 50.
// `family` (may be null) asks for a family on entry (0 = any) and receives
// the bound family. With quiet != 0 failures only leave *sock at -1;
// otherwise they raise 39 (ZEBE-007).
void InitSockSv(const char* port, int* sock, int localHostOnly, int* family, int quiet);

// Accepts one connection from whichever of the two listening sockets is ready
// (either may be negative). timeout in seconds, -1 = wait for ever. Returns
// the accepted socket (close-on-exec), -2 when the timeout passed, -1 when
// accept failed (errno then holds its reason).
int AcceptClient(int sock1, int timeout, int sock2);

// Waits until sock1 or sock2 is readable (either may be negative; sock2 is
// only used when it is > 0 and differs from sock1). timeout in whole seconds,
// -1 = for ever. Returns the count of ready sockets (0 = timeout, negative =
// error). When `ready` is not null it receives the ready socket (-1 if none);
// when both are ready the choice alternates between calls, the higher-numbered
// socket first.
int WaitReadable(int timeout, int sock1, int sock2, int* ready);

// Sends all `len` bytes in pieces of at most kMaxPiece bytes. Raises 83
// (ZEBE-052) with the system error number on failure. On the socket of a
// ReceivePace the sends keep its pace too.
void SendData(int sock, const void* buf, std::size_t len);

// Sends a batch of whole frames built one after another (acknowledgements
// handled together, chunks the window lets go at once) in as few calls as
// the system takes: the same bytes as one SendData per frame. Raises as
// SendData does, and keeps the pace of the socket as SendData does.
void SendFrames(int sock, const void* buf, std::size_t len);

// Receives exactly `len` bytes. timeout in seconds per wait (-1 = none); with
// a timeout the bytes are read one at a time after each wait. Returns len.
// While a ReceiveBuffer serves the socket, what it holds is taken first.
// A closed connection, a receive error or a wait that runs out of time raises
// 55 (ZEBE-023) on the server side, 54 (ZEBE-022) on the client side.
std::size_t RecvData(int sock, void* buf, std::size_t len, int timeout);

// A pace the peer of one socket must keep while the object lives (one at a
// time per process; the worker's session owns it). Every receive on that
// socket then waits at most `idle_s` seconds for a byte (or the receive's
// own limit, when shorter), raising 225 (ZEBE-160); and while the rate
// check is on, a peer that moves less than `min_rate` bytes a second on
// average over the last `window_s` seconds raises 226 (ZEBE-161), so a
// trickling peer cannot hold the receiver for ever. Sends on that socket
// keep the same pace: a peer that takes nothing for `idle_s` seconds raises
// 237 (ZEBE-172), one that reads too slowly 238 (ZEBE-173). The rate counts
// the bytes moved either way. `min_rate` 0 turns the rate check off. All
// carry their number as code.
class ReceivePace {
 public:
  ReceivePace(int sock, int idle_s, std::size_t min_rate, int window_s);
  ~ReceivePace();
  ReceivePace(const ReceivePace&) = delete;
  ReceivePace& operator=(const ReceivePace&) = delete;

  // Turns the rate check on (its window starts now) or off.
  void setRateCheck(bool on);

  // Called by the receive (and the send, `sending`): raises when the pace is
  // not kept. `waited_s` is how long the current wait has gone without a
  // byte. Calls the interrupt first.
  void check(double waited_s, int wait_limit_s, bool sending = false);
  // `bytes` moved now, either way.
  void arrived(std::size_t bytes);
  // Called at every check, at most nextCheckMs() apart while a receive
  // waits, and while a send has waited a second or more without passing a
  // byte (a packet that is moving is finished first, so the peer never
  // gets half of it and then something else); it may raise (the worker ends
  // its session on a stop signal this way). Empty: none.
  void setInterrupt(std::function<void()> interrupt) { interrupt_ = std::move(interrupt); }
  // For the last words to a peer whose session ends: no rate check, no
  // interrupt, and no wait longer than `idle_s` seconds.
  void lastWord(int idle_s);
  int socket() const { return sock_; }
  // Milliseconds to wait before the next check is due (at most 1000).
  int nextCheckMs() const;

 private:
  int sock_;
  int idle_s_;
  std::size_t min_rate_;
  int window_s_;
  bool rate_on_ = false;
  double rate_since_ = 0;
  std::function<void()> interrupt_;
  // Bytes received per whole second of the monotonic clock, the oldest
  // first, covering at most the last window.
  std::vector<std::pair<long long, std::size_t>> seconds_;
};

// Read-ahead for one socket while the object lives (one per thread; a
// session owns it for its connection). RecvData on that socket takes what
// is buffered first and refills it with one receive of whatever has arrived,
// up to the capacity, so a run of frames costs one system call, not two
// each; a remainder of half the capacity or more goes straight to the
// caller's buffer. The owner must be the only reader of the socket
// meanwhile: bytes read ahead belong to the frames that follow. A buffer
// bound to no socket (-1) serves nothing.
class ReceiveBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{256} << 10;
  explicit ReceiveBuffer(int sock, std::size_t capacity = kDefaultCapacity);
  ~ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  // Serves `sock` from now on (a new connection): what was buffered is
  // dropped.
  void rebind(int sock);
  int socket() const { return sock_; }
  std::size_t buffered() const { return end_ - begin_; }
  // Whether a whole frame (its header and the body the header announces)
  // is buffered, so that receiving it needs no system call.
  bool frameBuffered() const;

  // For RecvData: copies up to `len` buffered bytes to `out`; the count.
  std::size_t take(void* out, std::size_t len);
  // For RecvData: the free room after the buffered bytes (moved to the
  // front first), and the count a receive put there.
  unsigned char* room(std::size_t* size);
  void added(std::size_t n) { end_ += n; }
  std::size_t capacity() const { return capacity_; }

 private:
  int sock_;
  // Not zeroed: a page of it is touched only once data arrives there, so a
  // short session pays for the little it receives, not for the capacity.
  std::unique_ptr<unsigned char[]> data_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Whether the ReceiveBuffer serving `sock` holds a whole frame (false when
// none serves it).
bool frameBuffered(int sock);

// Writes the peer's address of `sock` into buf (at most size - 1 characters,
// always terminated when size > 0): "a.b.c.d" for IPv4, the 16 bytes in
// "%2x%2x:..." form for IPv6, empty text otherwise. Returns buf.
char* PeerAddress(int sock, char* buf, std::size_t size);

// The system's text for an error code: errno values (>= 0) give strerror's
// text, resolver codes (negative, as getaddrinfo returns them) gai_strerror's.
// The text lives in a process-wide 1024-byte buffer reused by the next call.
const char* SocketErrorText(int code);

// Closes `sock` when it is not negative.
void CloseSocket(int sock);

// Turns TCP keepalive on for a connected socket, so a peer that vanished
// without closing (machine down, cable pulled) is noticed while we wait: the
// system's default would first probe after two hours. With the defaults a
// dead peer is noticed after about two minutes of silence; a live one answers
// the probes however long a build runs. Returns 0, or the system error
// number.
int setKeepAlive(int sock, int idleSeconds = 60, int intervalSeconds = 10, int probes = 6);

// Largest piece handed to one send or receive call.
constexpr std::size_t kMaxPiece = 31744;

// Length of the next send piece starting at `at` with `remaining` bytes left:
// at most kMaxPiece, and ending at the next 65,536-byte address boundary of
// the buffer. Exposed for tests.
std::size_t sendPieceLength(const void* at, std::size_t remaining);

namespace tcpfns_detail {
// The pass schedule of Connect, apart from the sockets so that it can be
// tested without waiting for real connection time-outs. Runs `pass` (which
// returns a socket, or -1 and clears *keep_trying unless its last failure was
// a connection time-out) at most `attempts` times (below 1 counts as 1),
// calling `pause` with 1000, 2000, 3000 ... ms between passes. Returns the
// first socket a pass produced, or -1.
int connectPasses(int attempts, const std::function<int(bool*)>& pass,
                  const std::function<void(long)>& pause);
}  // namespace tcpfns_detail

}  // namespace qx
