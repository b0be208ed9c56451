#pragma once
// The worker's session object: one build session on one connected socket.
//
// BuildEvent owns the order of the steps and the packet exchange; its five
// virtual steps do nothing. BuildEventNKZO (build_event_nkzo.h) supplies them
// for builds on this host. The session changes the process's current
// directory and environment: one session per process, one thread.
//
// Ownership: the session owns the request, the result (until it is sent), the
// file in transfer and its texts. The socket belongs to the caller.

#include <memory>
#include <string>
#include <vector>

#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/file_bulk_packet.h"
#include "server/worker/build_record.h"
#include "server/worker/worker_limits.h"

namespace qx {

class ReceivePace;

// The longest wait for the client during the receiving and answering phases
// unless the operator sets another (WorkerLimits). A live client never
// pauses that long: it is the side that waits while the build runs, and a
// client that does not move must not hold a build slot.
constexpr int kClientWaitSeconds = 120;

// The text of the abort that answers a second request for the result, which
// was sent and freed on the first request.
inline constexpr char kResultAlreadySent[] =
    "The build result has already been sent; it is sent only once per build.";

class BuildEvent {
 public:
  explicit BuildEvent(int socket);
  // Virtual: the class has virtual operations and the session is destroyed
  // through the base.
  virtual ~BuildEvent();
  BuildEvent(const BuildEvent&) = delete;
  BuildEvent& operator=(const BuildEvent&) = delete;

  // The five steps of a build on a particular kind of host.
  virtual void setBdir() {}
  virtual void receiveBuildScript() {}
  virtual void executeBuildScript() {}
  virtual void putBuildVars() {}
  virtual void eraseOutputFiles() {}

  // Runs the whole session; failures leave as QXException.
  void doBuild();
  // The answering phase: serves the client's commands until it ends.
  void serviceLoop();
  void receiveRequest();
  // Sets the request's variables, then calls putBuildVars.
  void putEnvVars();
  // Receives the input files, then the dependent files, asking for up to
  // kFilesAhead of them before the first has arrived (a sender that reads
  // one request at a time serves them in turn).
  void receiveListedFiles();
  // Forgets the build variables and puts back the values they replaced.
  void restoreEnvVars();
  // 1 when `rc` counts as success by the request's good return code and
  // condition, else 0.
  int compareRC(int rc) const;
  // Makes `path` the current directory; a failure is ignored.
  void CD(const std::string& path);

  // At most 63 characters are kept.
  void setBuildUser(const char* user);
  // The limit of each wait for a command in the answering phase.
  void setClientWait(int seconds) { client_wait_s_ = seconds; }
  // The operator's limits; also sets the wait for commands.
  void setLimits(const WorkerLimits& limits) {
    limits_ = limits;
    client_wait_s_ = limits.client_idle_s;
  }

  // The pace the client must keep (owned by the caller; may be null): its
  // rate check is on while the request and the files arrive, and while the
  // result and the outputs go out.
  void setPace(ReceivePace* pace) { pace_ = pace; }

  int socket() const { return socket_; }
  // What the server log's line about this build says, filled as it goes.
  BuildRecord& record() { return record_; }
  const std::string& hostCodePage() const { return host_cp_; }
  const std::string& clientCodePage() const { return client_cp_; }

 protected:
  // Answers COMM_TYPE_SEND_FILE.
  void sendRequestedFile(const std::string& name);
  // The next command of the answering phase, waiting at most the client
  // wait; COMM_TYPE_NONE when the connection broke or closed or the wait
  // ran out. A cut for the client's rate or a stop signal leaves as its
  // QXException.
  CommPacket nextCommand();

  int socket_;
  BuildRecord record_;
  std::string build_user_;
  std::unique_ptr<BuildResPacket> result_;
  std::unique_ptr<FileBulkPacket> file_in_transfer_;
  std::unique_ptr<BuildPacket> request_;
  const std::vector<std::string>* build_vars_ = nullptr;
  std::string host_cp_;
  std::string client_cp_;
  int translate_ = 0;
  int eol_mode_ = 1;
  int client_wait_s_ = kClientWaitSeconds;
  WorkerLimits limits_;
  ReceivePace* pace_ = nullptr;
  // Each name preceded by one blank, '\' turned into '/'.
  std::string input_list_;
  std::string output_list_;
  std::string dep_list_;
};

// The success test: `cond` "EQ", "LE", "LT", "GE", "GT" (exact case) compare
// `rc` with `good` (-1 counts as 0); anything else tests for inequality.
int compareReturnCode(int rc, const std::string& cond, int good);

}  // namespace qx
