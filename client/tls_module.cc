// zebbuild's TLS module (zebbuild-tls.so): the handshake, the certificate's
// checks and the records of one connection, on the system's TLS library.
// Loaded by tls_channel.cc only for -tls; see tls_link.h.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>
#include <new>
#include <type_traits>

#include "client/tls_link.h"

namespace qx::client {

namespace {

// Deleters for unique_ptr, so that each early return in openLink frees the context and the
// connection with the library's own free functions.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The reasons queued on this thread, joined, and the queue cleared.
std::string takeSslErrors() {
  std::string text;
  // ERR_get_error pops the oldest entry and returns 0 once the queue is empty; each entry adds its
  // reason string, or the formatted text in buf when it has none.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += reason != nullptr ? reason : buf;
  }
  return text;
}

// Counts the TLS records of the server's handshake and alerts: a server
// that sent none of them does not speak TLS at all.
void countServerRecords(int write_p, int /*version*/, int content_type, const void* /*buf*/,
                        std::size_t /*len*/, SSL* /*ssl*/, void* arg) {
  // write_p is nonzero for the client's own records; only received handshake and alert records
  // count, so a server that answers with an alert still counts as speaking TLS.
  if (write_p != 0) return;
  if (content_type != SSL3_RT_HANDSHAKE && content_type != SSL3_RT_ALERT) return;
  auto* seen = static_cast<int*>(arg);
  if (seen != nullptr) ++*seen;
}

void setFailure(TlsLinkFailure* f, TlsFault fault, std::string detail) {
  f->fault = fault;
  f->detail = std::move(detail);
}

void verifyFailure(long result, TlsLinkFailure* f) {
  // Verify results not listed here, such as a certificate not yet valid, become kFailed with the
  // library's text for the code.
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return setFailure(f, TlsFault::kExpired, "");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    // A self-signed leaf, or a self-signed root that is not in the trusted store, is reported as
    // an unknown issuer as well.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return setFailure(f, TlsFault::kUnknownIssuer, "");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return setFailure(f, TlsFault::kNameMismatch, "");
    default:
      return setFailure(f, TlsFault::kFailed, X509_verify_cert_error_string(result));
  }
}

SslCtxPtr makeContext(const TlsLinkOptions& o, TlsLinkFailure* f) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    setFailure(f, TlsFault::kFailed, takeSslErrors());
    return nullptr;
  }
  // Versions below TLS 1.2 are refused; SSL_VERIFY_PEER without a callback makes the handshake
  // itself fail when the chain check fails.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!o.ca_file.empty()) {
    // Said apart from the library's reason: a missing file is the usual fault.
    if (!std::ifstream(o.ca_file).good()) {
      setFailure(f, TlsFault::kCaUnreadable, "it cannot be opened");
      return nullptr;
    }
    if (SSL_CTX_load_verify_locations(ctx.get(), o.ca_file.c_str(), nullptr) != 1) {
      setFailure(f, TlsFault::kCaUnreadable, takeSslErrors());
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    setFailure(f, TlsFault::kFailed, takeSslErrors());
    return nullptr;
  }
  return ctx;
}

class OpenSslLink final : public TlsLink {
 public:
  OpenSslLink(SslCtxPtr ctx, SslPtr ssl) : ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  std::size_t write(const void* data, std::size_t n, TlsIo* io) override {
    // SSL_write takes an int, so a larger request is clamped to INT_MAX, and the returned count
    // tells the caller how much was moved.
    const int len = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    const int got = SSL_write(ssl_.get(), data, len);
    if (got > 0) {
      *io = TlsIo::kDone;
      return static_cast<std::size_t>(got);
    }
    *io = outcome(got);
    return 0;
  }

  std::size_t read(void* data, std::size_t n, TlsIo* io) override {
    const int len = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    const int got = SSL_read(ssl_.get(), data, len);
    if (got > 0) {
      *io = TlsIo::kDone;
      return static_cast<std::size_t>(got);
    }
    *io = outcome(got);
    return 0;
  }

  bool pending() override { return SSL_has_pending(ssl_.get()) == 1; }
  void shutdown() override { (void)SSL_shutdown(ssl_.get()); }
  std::string version() override { return SSL_get_version(ssl_.get()); }
  std::string cipher() override { return SSL_get_cipher_name(ssl_.get()); }
  std::string errors() override { return takeSslErrors(); }

 private:
  // SSL_ERROR_ZERO_RETURN is the peer's close_notify; every other code, such as a system or
  // protocol error, is a failure.
  TlsIo outcome(int rc) {
    switch (SSL_get_error(ssl_.get(), rc)) {
      case SSL_ERROR_WANT_READ:
        return TlsIo::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return TlsIo::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return TlsIo::kClosed;
      default:
        return TlsIo::kFailed;
    }
  }

  // Members are destroyed in reverse order, so ssl_ is freed before the context it was made from.
  SslCtxPtr ctx_;
  SslPtr ssl_;
};

TlsLink* openLink(int fd, const TlsLinkOptions& o, TlsLinkFailure* f) {
  // Entries left on this thread by earlier calls would otherwise end up in this connection's
  // reasons.
  ERR_clear_error();
  SslCtxPtr ctx = makeContext(o, f);
  if (!ctx) return nullptr;
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) {
    setFailure(f, TlsFault::kFailed, takeSslErrors());
    return nullptr;
  }
  SSL* s = ssl.get();
  // An address is matched against the certificate's addresses and is never
  // sent as the server name.
  if (o.numeric_host) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), o.host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, o.host.c_str());
    // A wildcard then matches only a whole leftmost label; SSL_set1_host makes the chain check
    // compare the certificate's names with host.
    SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(s, o.host.c_str());
  }
  // The counter lives in this frame; the callback and its argument are removed right after the
  // handshake, before the frame ends.
  int server_records = 0;
  SSL_set_msg_callback(s, countServerRecords);
  SSL_set_msg_callback_arg(s, &server_records);
  SSL_set_fd(s, fd);
  const int rc = SSL_connect(s);
  SSL_set_msg_callback(s, nullptr);
  SSL_set_msg_callback_arg(s, nullptr);
  if (rc != 1) {
    // The reasons are kept for the trace whatever the fault. A failed chain or name check wins
    // over the record count, and a server that sent no handshake or alert record is reported as
    // not speaking TLS.
    f->reasons = takeSslErrors();
    const long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK) {
      verifyFailure(verify, f);
    } else if (server_records == 0) {
      setFailure(f, TlsFault::kNotTls, "");
    } else {
      setFailure(f, TlsFault::kFailed,
                 f->reasons.empty() ? std::string("the connection was closed") : f->reasons);
    }
    return nullptr;
  }
  // SSL_VERIFY_PEER fails the handshake on a bad chain; checked again so
  // that no path reaches the protocol unchecked.
  if (const long verify = SSL_get_verify_result(s); verify != X509_V_OK) {
    verifyFailure(verify, f);
    return nullptr;
  }
  // The link takes both the context and the connection; the caller owns it and deletes it through
  // TlsLink's virtual destructor.
  return new OpenSslLink(std::move(ctx), std::move(ssl));
}

}  // namespace

}  // namespace qx::client

// extern "C" keeps the symbol unmangled so it is found by the text of kTlsModuleEntry, and default
// visibility exports it.
extern "C" __attribute__((visibility("default"))) qx::client::TlsLink* zeb_tls_open(
    int abi, int fd, const qx::client::TlsLinkOptions& options,
    qx::client::TlsLinkFailure* failure) {
  using qx::client::TlsFault;
  if (abi != qx::client::kTlsLinkAbi) {
    failure->fault = TlsFault::kFailed;
    failure->detail = "the TLS module belongs to another build of zebbuild";
    return nullptr;
  }
  // Allocation failures from the strings or the new link become kFailed rather than an exception
  // leaving the entry point.
  try {
    return qx::client::openLink(fd, options, failure);
  } catch (const std::bad_alloc&) {
    failure->fault = TlsFault::kFailed;
    failure->detail = "out of memory";
    return nullptr;
  }
}

// The entry point's type is the one zebbuild calls through.
static_assert(std::is_same_v<decltype(&zeb_tls_open), qx::client::TlsOpenFn>);
