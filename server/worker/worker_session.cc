#include "server/worker/worker_session.h"

#include <exception>
#include <optional>
#include <string>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process_tree.h"
#include "platform/socket.h"
#include "platform/user.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "server/common/client_address.h"
#include "server/common/server_log.h"
#include "server/worker/build_event_nkzo.h"
#include "server/worker/build_record.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldw";
// The longest wait for the last words (the abort) to a client whose session
// ends.
constexpr int kLastWordSeconds = 2;

void sendAbort(const BuildEvent& session, const char* text) {
  const char* host_cp = session.hostCodePage().empty() ? nullptr : session.hostCodePage().c_str();
  const char* client_cp =
      session.clientCodePage().empty() ? nullptr : session.clientCodePage().c_str();
  CommPacket(COMM_TYPE_ABORT, text, host_cp, client_cp).sendQuietly(session.socket());
}

}  // namespace

int runWorkerSession(int socket, const char* build_user) {
  return runWorkerSession(socket, build_user, readWorkerLimits());
}

int runWorkerSession(int socket, const char* build_user, const WorkerLimits& limits) {
  // A vanished peer is noticed, and no receive waits for a stalled client
  // for ever; nor does a send to a client that has stopped reading (its
  // window stays shut, so keepalive alone would never end the wait).
  setKeepAlive(socket);
  platform::setReceiveTimeout(socket, limits.client_idle_s);
  platform::setSendTimeout(socket, limits.client_idle_s);
  // Whatever the build starts stays this process's descendant, even when it
  // leaves the build's process group: so it can be found and ended.
  if (platform::Status st = platform::becomeChildSubreaper(); !st.ok()) {
    QX_TRACE(kTraceSource, "%s", platform::describe(st.error()).c_str());
  }

  const double started = platform::monotonicSeconds();
  int rc = 0;
  BuildEventNKZO session(socket);
  BuildRecord& record = session.record();
  record.start = utcTimeStamp();
  // Behind a trusted balancer the dispatcher names the client's own address.
  if (std::optional<std::string> client = platform::getEnv(kClientAddressEnv)) {
    record.peer = *client;
  } else if (platform::Result<platform::PeerAddr> peer = platform::peerAddress(socket); peer.ok()) {
    record.peer = addressText(*peer);
  }
  // Without a logon the build runs as the server's own user.
  record.user = build_user != nullptr && build_user[0] != '\0' ? build_user
                                                                : platform::effectiveUserName();
  record.pid = platform::processId();
  session.setLimits(limits);
  // A stop signal ends the session the same sound way whenever it comes:
  // during a transfer at the next check of the pace (within a quarter of a
  // second), during the script run at once. The client is told, the build
  // directory removed, what the build started ended.
  platform::StopSignals stop;
  // No wait for the client lasts longer than the idle limit, and a file
  // transfer keeps the minimum rate, both ways: a client that does not move
  // loses its build slot.
  ReceivePace pace(socket, limits.client_idle_s, limits.min_transfer_rate, limits.rate_window_s);
  pace.setInterrupt([&stop] {
    if (stop.received() != 0) raiseMsgCoded(msg::kWorkerStopped, stop.received());
  });
  // The session is the socket's only reader: frames are read ahead, many
  // per receive.
  ReceiveBuffer read_ahead(socket);
  session.setPace(&pace);
  session.setBuildUser(build_user);
  try {
    session.doBuild();
  } catch (const QXException& e) {
    rc = -1;
    // A client cut for its pace, or a stopping worker, waits no longer for
    // the abort to leave than a moment.
    pace.lastWord(kLastWordSeconds);
    switch (e.code) {
      case msg::kClientConnBroken:
      case msg::kRecvFailed:
      case msg::kSendFailed:
        _talk("%s", msgGet(msg::kJobConnBroken));
        break;
      case msg::kClientTerminated:
        _talk("%s", msgGet(msg::kClientTerminated));
        break;
      case msg::kClientIdle:
      case msg::kClientTooSlow:
      case msg::kWorkerStopped:
      case msg::kBuildDirInUse:
        // The log says why the build was cut; the client is told too, in
        // case it still listens.
        _talk("%s", e.getMessage());
        sendAbort(session, e.getMessage());
        break;
      case msg::kClientNotReading:
      case msg::kClientReadsTooSlowly:
        // The client does not take what it was sent: an abort would only
        // queue behind it.
        _talk("%s", e.getMessage());
        break;
      default:
        sendAbort(session, e.getMessage());
        break;
    }
  } catch (const std::exception& e) {
    // Not raised by the session's own code (an allocation failure, say):
    // still tell the client, and still clean up.
    rc = -1;
    pace.lastWord(kLastWordSeconds);
    QX_TRACE(kTraceSource, "Session ended by %s", e.what());
    sendAbort(session, e.what());
  }
  CloseSocket(socket);
  record.build_dir = session.buildDir();
  session.cleanupBuildDir();
  record.seconds = platform::monotonicSeconds() - started;
  // One line per build, whatever its outcome, beside the messages above.
  _talk("%s", formatBuildRecord(record).c_str());
  return rc;
}

}  // namespace qx
