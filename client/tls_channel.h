#pragma once
// TLS on zebbuild's connection (-tls). The whole handshake, and every check
// of the server's certificate, is done before the protocol sends its first
// packet: TLS 1.2 or later, the -h host sent as the server name (unless it
// is a numeric address), the chain checked against the CA file named by
// ZEB_TLS_CA or else the system's store, and the certificate's names against
// the -h host. Any failure raises the message that says what failed, and no
// byte of the protocol has left the client.
//
// The protocol code reads and writes a plain socket. The channel gives it
// one end of a local socket pair and relays, on a thread of its own, between
// the other end and the TLS connection: the wire inside TLS is the plain
// wire, byte for byte. When the protocol closes its end, the relay sends
// what is left, ends TLS (close_notify) and closes the connection; when the
// server ends TLS or the connection breaks, the protocol's end reads the end
// of the stream, and error() says why when it was not a clean end.

#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace qx::client {

// Where the client's trusted CAs come from: a PEM file; without it the
// system's store.
inline constexpr char kTlsCaEnv[] = "ZEB_TLS_CA";
// "1" turns TLS on as -tls does.
inline constexpr char kTlsEnv[] = "ZEB_TLS";

struct TlsOptions {
  std::string host;     // the -h host: the name the certificate must carry
  std::string port;     // for the messages
  std::string ca_file;  // empty: the system's store
  int handshake_timeout_s = 30;
};

class TlsChannel {
 public:
  // Completes the handshake on the connected socket `tcp` (owned from here
  // on) and checks the certificate. Raises QXException: 230 when the server
  // does not answer with TLS, 231 an expired certificate, 232 an unknown
  // issuer, 233 a certificate for another name, 235 an unreadable CA file,
  // 234 any other failure with its reason.
  static std::unique_ptr<TlsChannel> open(platform::UniqueFd tcp, const TlsOptions& options);

  // Waits for the relay. It ends once the protocol's end is closed; if that
  // end is still open, after at most a couple of seconds.
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // The protocol's end of the pair, handed over once; the caller closes it.
  int takeProtocolEnd();

  // The TLS version agreed ("TLSv1.3").
  std::string version() const;

  // Why the relay ended the connection; empty while it runs or after a
  // clean end.
  std::string error() const;

  struct Impl;

 private:
  explicit TlsChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::client
