#include "client/tls_channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace qx::client {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldc";
// Bytes buffered in each direction of the relay.
constexpr std::size_t kRelayBuffer = 64 * 1024;
// Most plain bytes per TLS record.
constexpr std::size_t kRecordPlain = 16 * 1024;
// How long the relay keeps sending what is left once told to stop.
constexpr std::uint64_t kStopFlushMs = 2000;
constexpr long long kRelayPollMs = 250;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The reasons OpenSSL queued on this thread, joined, and the queue cleared.
std::string takeSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += reason != nullptr ? reason : buf;
  }
  return text;
}

bool isNumericAddress(const std::string& host) {
  return platform::parseNumericAddress(host).has_value();
}

// Counts the TLS records of the server's handshake and alerts: a server
// that sent none of them does not speak TLS at all.
void countServerRecords(int write_p, int /*version*/, int content_type, const void* /*buf*/,
                        std::size_t /*len*/, SSL* /*ssl*/, void* arg) {
  if (write_p != 0) return;
  if (content_type != SSL3_RT_HANDSHAKE && content_type != SSL3_RT_ALERT) return;
  auto* seen = static_cast<int*>(arg);
  if (seen != nullptr) ++*seen;
}

}  // namespace

struct TlsChannel::Impl {
  SslCtxPtr ctx;
  SslPtr ssl;
  platform::UniqueFd tcp;
  platform::UniqueFd relay_end;     // the relay's end of the pair
  platform::UniqueFd protocol_end;  // until takeProtocolEnd
  int server_records = 0;
  std::thread relay;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::string error;  // guarded by mutex

  void setError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (error.empty()) error = text;
  }
  void run();
};

namespace {

[[noreturn]] void raiseVerifyFailure(long result, const TlsOptions& o, const std::string& where) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      raiseMsgCoded(msg::kTlsExpired, where);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      raiseMsgCoded(msg::kTlsUnknownIssuer, where,
                    o.ca_file.empty() ? std::string("the system's certificate store") : o.ca_file);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      raiseMsgCoded(msg::kTlsNameMismatch, o.host);
    default:
      raiseMsgCoded(msg::kTlsFailed, where, X509_verify_cert_error_string(result));
  }
}

SslCtxPtr makeContext(const TlsOptions& o) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) raiseMsgCoded(msg::kTlsFailed, o.host + ":" + o.port, takeSslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!o.ca_file.empty()) {
    // Said apart from OpenSSL's reason: a missing file is the usual fault.
    if (!std::ifstream(o.ca_file).good()) {
      raiseMsgCoded(msg::kTlsCaUnreadable, o.ca_file, "it cannot be opened");
    }
    if (SSL_CTX_load_verify_locations(ctx.get(), o.ca_file.c_str(), nullptr) != 1) {
      raiseMsgCoded(msg::kTlsCaUnreadable, o.ca_file, takeSslErrors());
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    raiseMsgCoded(msg::kTlsFailed, o.host + ":" + o.port, takeSslErrors());
  }
  return ctx;
}

}  // namespace

std::unique_ptr<TlsChannel> TlsChannel::open(platform::UniqueFd tcp, const TlsOptions& o) {
  const std::string where = o.host + ":" + o.port;
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->ctx = makeContext(o);
  impl->ssl.reset(SSL_new(impl->ctx.get()));
  SSL* ssl = impl->ssl.get();
  if (ssl == nullptr) raiseMsgCoded(msg::kTlsFailed, where, takeSslErrors());
  // The name to check: a numeric host is matched against the certificate's
  // addresses and is never sent as the server name.
  if (isNumericAddress(o.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), o.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, o.host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, o.host.c_str());
  }
  SSL_set_msg_callback(ssl, countServerRecords);
  SSL_set_msg_callback_arg(ssl, &impl->server_records);

  // The handshake blocks, each wait bounded.
  platform::setReceiveTimeout(tcp.get(), o.handshake_timeout_s);
  platform::setSendTimeout(tcp.get(), o.handshake_timeout_s);
  SSL_set_fd(ssl, tcp.get());
  impl->tcp = std::move(tcp);
  const int rc = SSL_connect(ssl);
  SSL_set_msg_callback(ssl, nullptr);
  if (rc != 1) {
    const std::string reasons = takeSslErrors();
    QX_TRACE(kTraceSource, "TLS handshake with %s failed: %s", where.c_str(), reasons.c_str());
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) raiseVerifyFailure(verify, o, where);
    if (impl->server_records == 0) raiseMsgCoded(msg::kTlsNotTls, where);
    raiseMsgCoded(msg::kTlsFailed, where,
                  reasons.empty() ? std::string("the connection was closed") : reasons);
  }
  // SSL_VERIFY_PEER fails the handshake on a bad chain; checked again so
  // that no path reaches the protocol unchecked.
  if (SSL_get_verify_result(ssl) != X509_V_OK) raiseVerifyFailure(SSL_get_verify_result(ssl), o, where);
  QX_TRACE(kTraceSource, "TLS with %s: %s %s", where.c_str(), SSL_get_version(ssl),
           SSL_get_cipher_name(ssl));

  platform::Result<std::pair<platform::UniqueFd, platform::UniqueFd>> pair = platform::socketPair();
  if (!pair.ok()) raiseMsgCoded(msg::kTlsFailed, where, platform::describe(pair.error()));
  impl->protocol_end = std::move(pair->first);
  impl->relay_end = std::move(pair->second);
  platform::setReceiveTimeout(impl->tcp.get(), 0);
  platform::setSendTimeout(impl->tcp.get(), 0);
  if (platform::Status st = platform::setNonBlocking(impl->tcp.get(), true); !st.ok()) {
    raiseMsgCoded(msg::kTlsFailed, where, platform::describe(st.error()));
  }
  if (platform::Status st = platform::setNonBlocking(impl->relay_end.get(), true); !st.ok()) {
    raiseMsgCoded(msg::kTlsFailed, where, platform::describe(st.error()));
  }
  Impl* running = impl.get();
  impl->relay = std::thread([running] { running->run(); });
  return std::unique_ptr<TlsChannel>(new TlsChannel(std::move(impl)));
}

TlsChannel::TlsChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsChannel::~TlsChannel() {
  impl_->stop.store(true);
  if (impl_->relay.joinable()) impl_->relay.join();
}

int TlsChannel::takeProtocolEnd() { return impl_->protocol_end.release(); }

std::string TlsChannel::version() const { return SSL_get_version(impl_->ssl.get()); }

std::string TlsChannel::error() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->error;
}

// One thread, both directions, nothing blocking: the protocol's bytes go
// from the pair into TLS records, the server's records come out as plain
// bytes into the pair. Each direction buffers kRelayBuffer bytes; a full
// buffer stops reading its source until it drains, so neither side can
// grow memory without bound.
void TlsChannel::Impl::run() {
  SSL* s = ssl.get();
  const int local = relay_end.get();
  const int net = tcp.get();
  std::vector<std::uint8_t> up(kRelayBuffer);    // protocol -> server
  std::vector<std::uint8_t> down(kRelayBuffer);  // server -> protocol
  std::size_t up_begin = 0, up_end = 0, down_begin = 0, down_end = 0;
  std::size_t retry_len = 0;  // an SSL_write to repeat with the same bytes
  bool local_eof = false;     // the protocol closed its end
  bool tls_eof = false;       // the server ended TLS, or the connection did
  bool local_shut = false;
  bool failed = false;
  std::uint64_t stop_deadline = 0;
  while (true) {
    bool write_wants_read = false, write_wants_write = false, read_wants_write = false;
    if (!local_eof && up_end < up.size()) {
      platform::Result<platform::Received> r =
          platform::recvSome(local, up.data() + up_end, up.size() - up_end, /*dont_wait=*/true);
      if (r.ok() && r->state == platform::RecvState::kData) {
        up_end += r->bytes;
      } else if ((r.ok() && r->state == platform::RecvState::kClosed) ||
                 (!r.ok() && r.error().code != platform::kErrInterrupted)) {
        local_eof = true;
      }
    }
    // Record after record while the connection takes them.
    while (up_end > up_begin && !failed && !write_wants_read && !write_wants_write) {
      const std::size_t len = retry_len != 0 ? retry_len : std::min(up_end - up_begin, kRecordPlain);
      const int n = SSL_write(s, up.data() + up_begin, static_cast<int>(len));
      if (n > 0) {
        retry_len = 0;
        up_begin += static_cast<std::size_t>(n);
        if (up_begin == up_end) up_begin = up_end = 0;
      } else {
        const int e = SSL_get_error(s, n);
        retry_len = len;
        if (e == SSL_ERROR_WANT_READ) {
          write_wants_read = true;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          write_wants_write = true;
        } else {
          std::string why = takeSslErrors();
          setError(why.empty() ? "the connection to the server broke while sending" : why);
          failed = true;
        }
      }
    }
    while (!tls_eof && down_end < down.size() && !read_wants_write) {
      const int n = SSL_read(s, down.data() + down_end, static_cast<int>(down.size() - down_end));
      if (n > 0) {
        down_end += static_cast<std::size_t>(n);
      } else {
        const int e = SSL_get_error(s, n);
        if (e == SSL_ERROR_WANT_WRITE) {
          read_wants_write = true;
        } else if (e == SSL_ERROR_ZERO_RETURN) {
          tls_eof = true;  // close_notify: a clean end
        } else if (e == SSL_ERROR_WANT_READ) {
          break;  // nothing more has arrived
        } else {
          std::string why = takeSslErrors();
          setError(why.empty() ? "the server closed the connection without ending TLS" : why);
          tls_eof = true;
        }
      }
    }
    if (down_end > down_begin) {
      platform::Result<std::size_t> sent =
          platform::sendSome(local, down.data() + down_begin, down_end - down_begin);
      if (sent.ok()) {
        down_begin += *sent;
        if (down_begin == down_end) down_begin = down_end = 0;
      } else if (sent.error().code != platform::kErrWouldBlock &&
                 sent.error().code != platform::kErrInterrupted) {
        // The protocol's end is gone: nobody reads what is left.
        down_begin = down_end = 0;
        local_eof = true;
      }
    }
    // The server's end reaches the protocol once all it sent is passed on.
    if ((tls_eof || failed) && down_begin == down_end && !local_shut) {
      (void)platform::shutdownWrite(local);
      local_shut = true;
    }
    if (local_eof && (up_begin == up_end || failed)) {
      if (!failed && !tls_eof) (void)SSL_shutdown(s);
      break;
    }
    if (failed && local_shut) break;
    if (stop.load()) {
      const std::uint64_t now = platform::monotonicMillis();
      if (stop_deadline == 0) stop_deadline = now + kStopFlushMs;
      if (now >= stop_deadline) break;
    }

    const bool buffered = !tls_eof && down_end < down.size() && SSL_has_pending(s) == 1;
    std::vector<platform::IoWait> waits(2);
    waits[0].fd = local;
    waits[0].read = !local_eof && up_end < up.size();
    waits[0].write = down_end > down_begin;
    waits[1].fd = net;
    waits[1].read = write_wants_read || (!tls_eof && down_end < down.size() && !read_wants_write);
    waits[1].write = write_wants_write || read_wants_write;
    (void)platform::waitForIo(waits, buffered ? 0 : kRelayPollMs);
  }
  // The pair's end closes with the channel; the connection now.
  (void)platform::shutdownWrite(local);
  tcp.reset();
}

}  // namespace qx::client
