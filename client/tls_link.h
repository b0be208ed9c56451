#pragma once
// One TLS connection, as zebbuild's TLS module offers it. The module holds
// all the code that uses the TLS library, and zebbuild loads it only for a
// connection with -tls: a plain build never maps the library nor pays for
// its relocations at start. Nothing here names a type of that library.
//
// The module and zebbuild are built together from this tree; kTlsLinkAbi
// changes whenever this interface does, and a module of another build is
// refused rather than called.

#include <cstddef>
#include <string>

namespace qx::client {

inline constexpr int kTlsLinkAbi = 1;
// The module's file name, and its one exported function.
inline constexpr char kTlsModuleFile[] = "zebbuild-tls.so";
inline constexpr char kTlsModuleEntry[] = "zeb_tls_open";

// Why a handshake failed: zebbuild words the message.
enum class TlsFault {
  kNone,
  kNotTls,         // the server sent no TLS record at all
  kExpired,        // the certificate has expired
  kUnknownIssuer,  // the chain does not end at a trusted CA
  kNameMismatch,   // the certificate is for another name or address
  kCaUnreadable,   // the CA file could not be loaded (detail: why)
  kFailed,         // anything else (detail: the reason)
};

struct TlsLinkOptions {
  std::string host;          // the name (or address) the certificate must carry
  bool numeric_host = false; // host is an address: checked, never sent as the name
  std::string ca_file;       // empty: the system's store
};

struct TlsLinkFailure {
  TlsFault fault = TlsFault::kNone;
  std::string detail;   // the reason, for kFailed and kCaUnreadable
  std::string reasons;  // the TLS library's own reasons, for the trace
};

// What one read or write did.
enum class TlsIo {
  kDone,       // bytes moved (the count returned)
  kWantRead,   // try again once the socket is readable
  kWantWrite,  // try again once the socket is writable
  kClosed,     // the peer ended TLS cleanly (reads only)
  kFailed,     // broken: errors() says why
};

class TlsLink {
 public:
  virtual ~TlsLink() = default;
  // Moves at most `n` bytes; `*io` says what happened. A write that wanted
  // to wait is repeated later with the same bytes.
  virtual std::size_t write(const void* data, std::size_t n, TlsIo* io) = 0;
  virtual std::size_t read(void* data, std::size_t n, TlsIo* io) = 0;
  // Whether decrypted bytes wait inside the link (no socket wait needed).
  virtual bool pending() = 0;
  // Sends the end of TLS (close_notify).
  virtual void shutdown() = 0;
  virtual std::string version() = 0;  // "TLSv1.3"
  virtual std::string cipher() = 0;
  // The reasons queued since the last call, joined; the queue is cleared.
  virtual std::string errors() = 0;
};

// The module's entry point: the handshake on the connected, blocking socket
// `fd` (not owned; its waits bounded by the caller). The link on success;
// nullptr with *failure filled otherwise, or when `abi` is not the
// module's. Never throws.
using TlsOpenFn = TlsLink* (*)(int abi, int fd, const TlsLinkOptions& options,
                               TlsLinkFailure* failure);

}  // namespace qx::client
