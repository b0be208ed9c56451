#include "client/tls_channel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "client/tls_link.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/process.h"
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

bool isNumericAddress(const std::string& host) {
  return platform::parseNumericAddress(host).has_value();
}

// Where the module is looked for: beside the program (a build tree), then
// where the install puts it, relative to the program so that any prefix
// works.
std::vector<std::string> moduleCandidates() {
  platform::Result<std::string> self = platform::ownExecutablePath(4096);
  if (!self.ok()) return {};
  const std::string dir = self->substr(0, self->rfind('/') + 1);
  return {dir + kTlsModuleFile, dir + QX_TLS_MODULE_RELDIR + "/" + kTlsModuleFile};
}

}  // namespace

struct TlsChannel::Impl {
  // Declared first, so that it is unloaded last: the link is its code.
  std::optional<platform::LoadedModule> module;
  std::unique_ptr<TlsLink> link;
  platform::UniqueFd tcp;
  platform::UniqueFd relay_end;     // the relay's end of the pair
  platform::UniqueFd protocol_end;  // until takeProtocolEnd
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

// The module's entry point, loaded into `impl`; raises 234 naming every
// place looked at when there is none.
TlsOpenFn loadModule(TlsChannel::Impl& impl, const std::string& where) {
  std::string why;
  for (const std::string& path : moduleCandidates()) {
    platform::Result<platform::LoadedModule, std::string> m = platform::LoadedModule::open(path);
    if (!m.ok()) {
      why += (why.empty() ? "" : "; ") + m.error();
      continue;
    }
    auto entry = reinterpret_cast<TlsOpenFn>(m->symbol(kTlsModuleEntry));
    if (entry == nullptr) {
      why += (why.empty() ? "" : "; ") + path + ": no " + kTlsModuleEntry;
      continue;
    }
    impl.module = std::move(m).value();
    return entry;
  }
  raiseMsgCoded(msg::kTlsFailed, where,
                "the TLS module " + std::string(kTlsModuleFile) + " cannot be loaded (" +
                    (why.empty() ? std::string("the program's own path is unknown") : why) + ")");
}

[[noreturn]] void raiseFailure(const TlsLinkFailure& f, const TlsOptions& o,
                               const std::string& where) {
  switch (f.fault) {
    case TlsFault::kNotTls:
      raiseMsgCoded(msg::kTlsNotTls, where);
    case TlsFault::kExpired:
      raiseMsgCoded(msg::kTlsExpired, where);
    case TlsFault::kUnknownIssuer:
      raiseMsgCoded(msg::kTlsUnknownIssuer, where,
                    o.ca_file.empty() ? std::string("the system's certificate store") : o.ca_file);
    case TlsFault::kNameMismatch:
      raiseMsgCoded(msg::kTlsNameMismatch, o.host);
    case TlsFault::kCaUnreadable:
      raiseMsgCoded(msg::kTlsCaUnreadable, o.ca_file, f.detail);
    case TlsFault::kNone:
    case TlsFault::kFailed:
      break;
  }
  raiseMsgCoded(msg::kTlsFailed, where,
                f.detail.empty() ? std::string("the connection was closed") : f.detail);
}

}  // namespace

std::unique_ptr<TlsChannel> TlsChannel::open(platform::UniqueFd tcp, const TlsOptions& o) {
  const std::string where = o.host + ":" + o.port;
  auto impl = std::make_unique<Impl>();
  const TlsOpenFn openLink = loadModule(*impl, where);

  TlsLinkOptions options;
  options.host = o.host;
  options.numeric_host = isNumericAddress(o.host);
  options.ca_file = o.ca_file;
  TlsLinkFailure failure;
  // The handshake blocks, each wait bounded.
  platform::setReceiveTimeout(tcp.get(), o.handshake_timeout_s);
  platform::setSendTimeout(tcp.get(), o.handshake_timeout_s);
  impl->link.reset(openLink(kTlsLinkAbi, tcp.get(), options, &failure));
  impl->tcp = std::move(tcp);
  if (!impl->link) {
    QX_TRACE(kTraceSource, "TLS handshake with %s failed: %s", where.c_str(),
             failure.reasons.c_str());
    raiseFailure(failure, o, where);
  }
  QX_TRACE(kTraceSource, "TLS with %s: %s %s", where.c_str(), impl->link->version().c_str(),
           impl->link->cipher().c_str());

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

std::string TlsChannel::version() const { return impl_->link->version(); }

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
  TlsLink& s = *link;
  const int local = relay_end.get();
  const int net = tcp.get();
  std::vector<std::uint8_t> up(kRelayBuffer);    // protocol -> server
  std::vector<std::uint8_t> down(kRelayBuffer);  // server -> protocol
  std::size_t up_begin = 0, up_end = 0, down_begin = 0, down_end = 0;
  std::size_t retry_len = 0;  // a write to repeat with the same bytes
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
      TlsIo io = TlsIo::kFailed;
      const std::size_t n = s.write(up.data() + up_begin, len, &io);
      if (io == TlsIo::kDone) {
        retry_len = 0;
        up_begin += n;
        if (up_begin == up_end) up_begin = up_end = 0;
      } else {
        retry_len = len;
        if (io == TlsIo::kWantRead) {
          write_wants_read = true;
        } else if (io == TlsIo::kWantWrite) {
          write_wants_write = true;
        } else {
          std::string why = s.errors();
          setError(why.empty() ? "the connection to the server broke while sending" : why);
          failed = true;
        }
      }
    }
    while (!tls_eof && down_end < down.size() && !read_wants_write) {
      TlsIo io = TlsIo::kFailed;
      const std::size_t n = s.read(down.data() + down_end, down.size() - down_end, &io);
      if (io == TlsIo::kDone) {
        down_end += n;
      } else {
        if (io == TlsIo::kWantWrite) {
          read_wants_write = true;
        } else if (io == TlsIo::kClosed) {
          tls_eof = true;  // close_notify: a clean end
        } else if (io == TlsIo::kWantRead) {
          break;  // nothing more has arrived
        } else {
          std::string why = s.errors();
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
      if (!failed && !tls_eof) s.shutdown();
      break;
    }
    if (failed && local_shut) break;
    if (stop.load()) {
      const std::uint64_t now = platform::monotonicMillis();
      if (stop_deadline == 0) stop_deadline = now + kStopFlushMs;
      if (now >= stop_deadline) break;
    }

    const bool buffered = !tls_eof && down_end < down.size() && s.pending();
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
