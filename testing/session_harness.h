#pragma once
// Test and benchmark side of a build session: runs runWorkerSession in a
// forked child on one end of a connected pair (loopback TCP or a socket
// pair) and plays the client on the other end through the protocol
// library. Every wait is bounded. Header-only, so the test binary and the
// benchmark share it without adding it to the worker library.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qx_exception.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/file_bulk_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "server/common/server_log.h"
#include "server/worker/build_event.h"
#include "server/worker/worker_session.h"
#include "testing/loopback.h"

namespace qx::worker_testing {

// The longest the client side waits for the worker at any one step.
constexpr int kWaitSeconds = 30;

struct HarnessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A connected pair of stream sockets. With `loopback`, a TCP connection over
// 127.0.0.1 on a port the system chose; otherwise a local socket pair.
inline void connectedPair(bool loopback, int& client, int& server) {
  client = server = -1;
  if (!loopback) {
    auto pair = platform::socketPair();
    if (!pair.ok()) throw HarnessError(platform::describe(pair.error()));
    client = pair->first.release();
    server = pair->second.release();
    return;
  }
  platform::UniqueFd listener = qx::testing::listenOnLoopback(4);
  platform::UniqueFd to_server =
      qx::testing::connectToLoopback(qx::testing::portOf(listener.get()));
  platform::UniqueFd accepted = qx::testing::acceptWithin(listener.get(), kWaitSeconds * 1000);
  if (!accepted.valid()) throw HarnessError("accept failed");
  platform::setNoDelay(accepted.get());
  client = to_server.release();
  server = accepted.release();
}

// One worker session in a forked child, with `start_dir` as its current
// directory and "zebServer.log" there as its server log. `after` runs in
// the child once the session has returned, with its result, and gives the
// child's exit code (default: the session's result).
class SessionProcess {
 public:
  SessionProcess(const std::string& start_dir, const std::string& user, bool loopback = false,
                 std::function<int(int)> after = {}, std::function<void()> before = {}) {
    int server = -1;
    connectedPair(loopback, client_, server);
    int client = client_;
    auto child = platform::Process::forkCall([&]() -> int {
      platform::closeSocket(client);
      setSocketSide(SocketSide::kServer);  // the parent may have played the client
      if (!platform::changeDir(start_dir.c_str()).ok()) return 120;
      platform::UniqueFd log =
          platform::openFile(start_dir + "/zebServer.log",
                             platform::kOpenWrite | platform::kOpenCreate | platform::kOpenAppend,
                             0644)
              .valueOr(platform::UniqueFd());
      setServerLogFd(log.get());
      if (before) before();
      // The limits come from the environment, which `before` may set.
      int rc = runWorkerSession(server, user.c_str());
      return after ? after(rc) : rc;
    });
    platform::closeSocket(server);
    if (!child.ok()) throw HarnessError(platform::describe(child.error()));
    child_ = std::move(child).value();
  }
  ~SessionProcess() { closeClient(); }
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;

  int fd() const { return client_; }
  void closeClient() {
    if (client_ >= 0) platform::closeSocket(client_);
    client_ = -1;
  }
  // The child's exit code (255 for the session's -1), or -1000 when it did
  // not end within `timeout_ms` (it is then killed).
  int waitExit(int timeout_ms = kWaitSeconds * 1000) {
    platform::Result<int> code = child_.wait(timeout_ms);
    if (code.ok() && *code != platform::kStillRunning) return *code;
    child_.killGroup(100);
    return -1000;
  }
  long pid() const { return child_.pid(); }
  // Sends `sig` to the session's process.
  void signal(int sig) { child_.signal(sig); }

 private:
  int client_ = -1;
  platform::Process child_;
};

struct Request {
  std::string script;
  std::string script_file;
  int script_type = kScriptNone;
  std::string build_dir;
  std::string goodcond = "EQ";
  int goodrc = -1;
  int timeout = 0;
  int options = 0;
  int eol = 1;
  std::optional<std::string> params;
  std::vector<std::string> inputs, deps, outputs, vars;
};

struct Chunk {
  std::string name;
  int last = 0;
  std::string data;
};

// The client's side of one session.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) { setSocketSide(SocketSide::kClient); }

  // Waits for the worker's request, sends `req`, and answers every file
  // request from `files` (suffixed name -> content; unknown names get an
  // empty file) until the worker says that all input has arrived (true) or
  // aborts or the connection ends (false; see abortText()).
  bool sendRequest(const Request& req, const std::map<std::string, std::string>& files = {}) {
    CommPacket ask(fd_, kWaitSeconds, nullptr, nullptr);
    if (!take(ask, COMM_TYPE_SEND_BUILD)) return false;
    BuildPacket bp(req.script.c_str(), req.script_file.c_str(), req.script_type, "ORV-1047",
                   "ORV-850", "ORV-850", nullptr, req.build_dir.c_str(), req.goodcond.c_str(),
                   req.goodrc, req.timeout, req.options, req.eol);
    for (const auto& f : req.inputs) bp.addInputFile(f);
    for (const auto& f : req.deps) bp.addDepFile(f);
    for (const auto& f : req.outputs) bp.addOutputFile(f);
    for (const auto& v : req.vars) bp.addVariable(v);
    if (req.params) bp.setBuildParameters(*req.params);
    bp.send(fd_, 0);
    for (int i = 0; i < 100000; ++i) {
      CommPacket cmd(fd_, kWaitSeconds, nullptr, nullptr);
      if (cmd.command == COMM_TYPE_END) return true;
      if (cmd.command != COMM_TYPE_SEND_FILE) {
        take(cmd, COMM_TYPE_SEND_FILE);
        return false;
      }
      std::string name = cmd.strdata1.value_or("");
      requested_.push_back(name);
      auto it = files.find(name);
      if (it == files.end() && abort_unknown_) {
        // As zebbuild answers a file it cannot open.
        send(COMM_TYPE_ABORT, ("no such file: " + name).c_str());
        return false;
      }
      std::string content = it == files.end() ? std::string() : it->second;
      if (chunk_ == 0) {
        FileBulkPacket(name, content.size(), content.data()).send(fd_, 0);
        continue;
      }
      // Chunk by chunk, reading one command after each but the last and
      // taking any command but a failed write as its acknowledgement.
      for (std::size_t at = 0;; at += chunk_) {
        const std::size_t n = std::min(chunk_, content.size() - at);
        FileBulkPacket c(name, n, content.data() + at);
        c.lastChunk = at + n == content.size() ? 1 : 0;
        c.send(fd_, 0);
        if (c.lastChunk) break;
        CommPacket ack(fd_, kWaitSeconds, nullptr, nullptr);
        if (ack.command == COMM_TYPE_WRITE_FAILED || ack.command == COMM_TYPE_NONE) {
          take(ack, COMM_TYPE_CONTINUE);
          return false;
        }
      }
    }
    throw HarnessError("too many file requests");
  }

  // From now on sendRequest sends files in chunks of `n` bytes as a
  // stop-and-wait sender does (0: each file in one chunk).
  void setChunk(std::size_t n) { chunk_ = n; }
  // From now on a file request for a name sendRequest was not given is
  // answered with an abort, and sendRequest returns false.
  void setAbortOnUnknown(bool on) { abort_unknown_ = on; }

  // Asks for the result. Nothing when the worker answered otherwise (see
  // abortText()).
  std::optional<BuildResPacket> result() {
    CommPacket(COMM_TYPE_SEND_RESULT).send(fd_, 0);
    waitData();
    try {
      return BuildResPacket(fd_);
    } catch (const QXException& e) {
      abort_ = e.getMessage();
      return std::nullopt;
    }
  }

  // Asks for a file and collects its chunks, acknowledging each but the last.
  std::vector<Chunk> fetch(const std::string& name) {
    CommPacket(COMM_TYPE_SEND_FILE, name.c_str(), nullptr, nullptr).send(fd_, 0);
    std::vector<Chunk> chunks;
    for (int i = 0; i < 1000000; ++i) {
      waitData();
      FileBulkPacket p{std::string(), FilePtr()};
      p.recvPacket(fd_, PacketType::kFileBulk, kWaitSeconds);
      p.unpack();
      chunks.push_back({p.name, p.lastChunk, std::string(p.data.begin(), p.data.end())});
      if (p.lastChunk) return chunks;
      CommPacket(COMM_TYPE_CONTINUE, "", nullptr, nullptr).send(fd_, 0);
    }
    throw HarnessError("too many chunks");
  }

  // Ends the session; true when the worker answered with COMM_TYPE_END.
  bool end() {
    CommPacket(COMM_TYPE_END).send(fd_, 0);
    CommPacket reply(fd_, kWaitSeconds, nullptr, nullptr);
    return reply.command == COMM_TYPE_END;
  }

  void send(int command, const char* text = nullptr) {
    CommPacket(command, text, nullptr, nullptr).send(fd_, 0);
  }

  const std::vector<std::string>& requested() const { return requested_; }
  const std::string& abortText() const { return abort_; }

 private:
  void waitData() {
    if (WaitReadable(kWaitSeconds, fd_, -1, nullptr) <= 0)
      throw HarnessError("the worker did not answer in time");
  }
  bool take(const CommPacket& p, int want) {
    if (p.command == want) return true;
    if (p.command == COMM_TYPE_ABORT) abort_ = p.strdata1.value_or("");
    if (p.command == COMM_TYPE_NONE) abort_ = "<connection ended>";
    return false;
  }

  int fd_;
  std::vector<std::string> requested_;
  std::string abort_;
  std::size_t chunk_ = 0;
  bool abort_unknown_ = false;
};

// The content of a fetched file.
inline std::string joined(const std::vector<Chunk>& chunks) {
  std::string all;
  for (const Chunk& c : chunks) all += c.data;
  return all;
}

}  // namespace qx::worker_testing
