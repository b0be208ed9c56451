#include "server/worker/build_event.h"

#include <deque>
#include <exception>
#include <vector>

#include "common/file_util.h"
#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "protocol/file_transfer.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "protocol/wire_name.h"
#include "server/worker/build_env.h"
#include "server/worker/worker_paths.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldw";
constexpr std::size_t kMaxBuildUser = 63;
// Files asked for before the first of them has arrived: a round trip per
// file is paid once per this many.
constexpr std::size_t kFilesAhead = 16;

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// A list entry as the worker uses it locally: '\' turned into '/'.
std::string localEntry(const std::string& name) {
  return WireName(name).withLocalSeparators().text();
}

// Each name preceded by one blank.
void appendList(std::string& list, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    list += ' ';
    list += localEntry(n);
  }
}

}  // namespace

int compareReturnCode(int rc, const std::string& cond, int good) {
  if (good == -1) good = 0;
  if (cond == "EQ") return rc == good;
  if (cond == "LE") return rc <= good;
  if (cond == "LT") return rc < good;
  if (cond == "GE") return rc >= good;
  if (cond == "GT") return rc > good;
  return rc != good;
}

BuildEvent::BuildEvent(int socket)
    : socket_(socket), result_(std::make_unique<BuildResPacket>()) {}

BuildEvent::~BuildEvent() = default;

void BuildEvent::setBuildUser(const char* user) {
  build_user_ = user ? std::string(user).substr(0, kMaxBuildUser) : std::string();
}

void BuildEvent::receiveRequest() {
  request_ = std::make_unique<BuildPacket>(socket_);
  if (result_) {
    if (!request_->clientCodepage.empty()) result_->setClientCodepage(request_->clientCodepage);
    if (!request_->serverCodepage.empty()) result_->setServerCodepage(request_->serverCodepage);
    if (!request_->clientRuntimeCodepage.empty())
      result_->setRuntimeCodepage(request_->clientRuntimeCodepage);
    if (request_->escapeCodePoints) result_->setEscapeCodePoints(*request_->escapeCodePoints);
    result_->setEolMode(request_->eolModeOpt);
  }
  input_list_.clear();
  output_list_.clear();
  dep_list_.clear();
  record_.command = request_->buildScript;
  appendList(input_list_, request_->inputFiles);
  appendList(output_list_, request_->outputFiles);
  appendList(dep_list_, request_->depFiles);
  // The request's code pages are only copied into the result; the worker's
  // own transfers always use these.
  host_cp_ = "ORV-1047";
  client_cp_ = "ORV-850";
  translate_ = 0;
  eol_mode_ = 1;
}

void BuildEvent::doBuild() {
  QX_TRACE(kTraceSource, "Enter %s", "doBuild");
  // The client sends the request and the files without pause: a client
  // that trickles them is cut. The rate counts from the request on.
  if (pace_ != nullptr) pace_->setRateCheck(true);
  receiveRequest();
  eol_mode_ = request_->eolModeOpt;
  setBdir();
  putEnvVars();
  receiveBuildScript();
  eraseOutputFiles();
  receiveListedFiles();
  if (pace_ != nullptr) pace_->setRateCheck(false);
  CommPacket(COMM_TYPE_END).sendQuietly(socket_);
  executeBuildScript();
  restoreEnvVars();
  serviceLoop();
  QX_TRACE(kTraceSource, "Exit %s", "doBuild");
}

void BuildEvent::putEnvVars() {
  for (const std::string& entry : request_->varList) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      // The client only sends NAME=VALUE; anything else cannot be set.
      QX_TRACE(kTraceSource, "var='%s' is not of the form NAME=VALUE; ignored", entry.c_str());
      continue;
    }
    // Names and values are set whole: a cut name would set another
    // variable, a cut value a wrong one.
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    QX_TRACE(kTraceSource, "var='%s',value='%s'", name.c_str(), value.c_str());
    value = expandEnvRefs(WireName::decodeBlanks(value));
    bldputenv2(name.c_str(), value.c_str(), 1);
  }
  build_vars_ = &buildVariables();
  putBuildVars();
}

void BuildEvent::restoreEnvVars() {
  restoreBuildEnv();
  build_vars_ = nullptr;
}

void BuildEvent::receiveListedFiles() {
  // The files to transfer, in list order: inputs, then dependent files.
  std::vector<WireName> files;
  for (const std::vector<std::string>* list : {&request_->inputFiles, &request_->depFiles}) {
    const bool inputs = list == &request_->inputFiles;
    for (const std::string& f : *list) {
      const std::string listed = localEntry(f);
      QX_TRACE(kTraceSource,
               inputs ? "Processing input file '%s'" : "Processing dependent file '%s'",
               listed.c_str());
      if (WireName(listed).hasKind(kKindNameOnly)) continue;
      files.push_back(WireName(listed).withBlanks());
    }
  }
  // Indexes into `files`: not asked for yet, and asked for but not yet
  // taken by the client (oldest first), as the client reads them.
  std::deque<std::size_t> to_ask;
  for (std::size_t i = 0; i < files.size(); ++i) to_ask.push_back(i);
  std::deque<std::size_t> asked;
  std::vector<std::uint8_t> requests;
  std::exception_ptr failure;
  // Bounded: every pass receives one file; a file is asked for again only
  // when the client took its request as an acknowledgement, at most once
  // per chunk received.
  while (!asked.empty() || !to_ask.empty()) {
    requests.clear();
    // Topped up once half are in, so that requests leave in runs.
    const bool top_up = asked.size() <= kFilesAhead / 2;
    while (top_up && asked.size() < kFilesAhead && !to_ask.empty()) {
      // A received file lands under the build directory or nowhere. Asking
      // stops at one that would not: its failure is raised in its turn, once
      // the client has served the files before it and waits for the next
      // request, so that it reads the abort.
      const WireName& wire = files[to_ask.front()];
      if (!wire.staysInside(kWorkerCheckRules)) break;
      FileBulkPacket::appendRequest(requests, wire.text(), host_cp_.c_str(), client_cp_.c_str());
      asked.push_back(to_ask.front());
      to_ask.pop_front();
    }
    if (!requests.empty()) SendFrames(socket_, requests.data(), requests.size());
    if (asked.empty()) {
      const WireName& wire = files[to_ask.front()];
      QX_TRACE(kTraceSource, "Refusing file '%s': its path leaves the build directory",
               wire.text().c_str());
      raiseMsgCoded(msg::kFileWriteError, wire.withoutKind().text());
    }
    const std::size_t current = asked.front();
    asked.pop_front();
    const std::string& name = files[current].text();
    FilePtr file;
    if (!failure) {
      try {
        file = openfile4write(name, nullptr);
      } catch (const QXException&) {
        // Raised once the files asked for are in (written nowhere), so that
        // the client waits for a request when the abort comes.
        failure = std::current_exception();
        to_ask.clear();
      }
    }
    file_in_transfer_ = std::make_unique<FileBulkPacket>(name, std::move(file));
    file_in_transfer_->requestSent = true;
    file_in_transfer_->requestsAhead = static_cast<int>(asked.size());
    try {
      file_in_transfer_->recvBulk(socket_, eol_mode_, nullptr, host_cp_.c_str(),
                                  client_cp_.c_str());
    } catch (...) {
      file_in_transfer_.reset();
      throw;
    }
    record_.bytes_in += file_in_transfer_->bytesWritten;
    // Requests the client took as acknowledgements: asked again, first.
    for (int i = failure ? 0 : file_in_transfer_->requestsTaken; i > 0; --i) {
      to_ask.push_front(asked[static_cast<std::size_t>(i - 1)]);
    }
    asked.erase(asked.begin(), asked.begin() + file_in_transfer_->requestsTaken);
    file_in_transfer_.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

void BuildEvent::sendRequestedFile(const std::string& name) {
  // Output names carry "%20" for a blank, as input names do.
  const WireName wire = WireName(name).withBlanks();
  const std::string local = wire.localPath(kOpenRules);
  FilePtr file;
  if (wire.staysInside(kWorkerCheckRules) && platform::statPath(local).valueOr({}).is_regular) {
    file = openFile4read(wire.text());
  } else {
    QX_TRACE(kTraceSource, "Not sending '%s': no such file inside the build directory",
             name.c_str());
  }
  if (file) {
    FileBulkPacket packet(name, std::move(file));
    int mode = (eol_mode_ == 1 || isListingFile(name.c_str()) == 1) ? 1 : eol_mode_;
    packet.sendBulk(socket_, mode);
    record_.bytes_out += packet.bytesSent;
    return;
  }
  // The empty last chunk under the name without its suffix tells the client
  // that the file is missing.
  FileBulkPacket missing(WireName(name).withoutKind().text(), FilePtr());
  missing.lastChunk = 1;
  missing.send(socket_, 0);
}

CommPacket BuildEvent::nextCommand() {
  CommPacket cmd(COMM_TYPE_NONE);
  try {
    cmd.recvPacket(socket_, PacketType::kComm, client_wait_s_);
    cmd.unpack();
  } catch (const QXException& e) {
    // A client cut for its rate and a stop signal end the session with
    // their message; a connection that broke or closed, or a client that
    // asked for nothing more within the wait, ends it quietly, as always.
    if (e.code == msg::kClientTooSlow || e.code == msg::kWorkerStopped) throw;
    QX_TRACE(kTraceSource, "Receiving a command packet failed: %s", e.getMessage());
    cmd.command = COMM_TYPE_NONE;
  }
  return cmd;
}

void BuildEvent::serviceLoop() {
  QX_TRACE(kTraceSource, "Enter %s", "serviceLoop");
  // The client takes the result and the outputs without pause: one that
  // reads them a few bytes at a time is cut like one that trickles its
  // inputs.
  if (pace_ != nullptr) pace_->setRateCheck(true);
  bool ended = false;
  while (!ended) {
    CommPacket cmd = nextCommand();
    switch (cmd.command) {
      case COMM_TYPE_NONE:
        QX_TRACE(kTraceSource, "%s", msgGet(msg::kClientConnBroken));
        ended = true;
        break;
      case COMM_TYPE_ABORT:
        QX_TRACE(kTraceSource, "%s: COMM_TYPE_ABORT:", "serviceLoop");
        QX_TRACE(kTraceSource, "Client has aborted with the following message:");
        QX_TRACE(kTraceSource, "%s", msgGet(msg::kClientTerminated));
        QX_TRACE(kTraceSource, "%s", cmd.strdata1.value_or("").c_str());
        ended = true;
        break;
      case COMM_TYPE_END:
        CommPacket(COMM_TYPE_END).sendQuietly(socket_);
        ended = true;
        break;
      case COMM_TYPE_SEND_RESULT:
        if (result_) {
          result_->send(socket_, 0);
          record_.success = result_->success != 0;
          result_.reset();
        } else {
          // The client waits for a result packet; an abort is the answer it
          // can show (the first integer asks it to show this text with its
          // own message). The session ends with it.
          CommPacket(COMM_TYPE_ABORT, 1, kResultAlreadySent, orNull(host_cp_),
                     orNull(client_cp_))
              .sendQuietly(socket_);
          ended = true;
        }
        break;
      case COMM_TYPE_SEND_FILE:
        sendRequestedFile(cmd.strdata1.value_or(""));
        break;
      default:
        ended = true;
        break;
    }
  }
  if (pace_ != nullptr) pace_->setRateCheck(false);
  QX_TRACE(kTraceSource, "Exit %s", "serviceLoop");
}

int BuildEvent::compareRC(int rc) const {
  int good = request_ ? request_->goodrc : 0;
  if (good == -1) good = 0;
  std::string cond = request_ ? request_->goodcond : std::string();
  QX_TRACE(kTraceSource, "Enter: compareRC(%d,%s,%d)", rc, cond.c_str(), good);
  return compareReturnCode(rc, cond, good);
}

void BuildEvent::CD(const std::string& path) { platform::changeDir(path.c_str()); }

}  // namespace qx
