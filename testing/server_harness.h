#pragma once
// Test helpers for the build server: a real zebServer on a free loopback
// port in a directory of its own, always killed and reaped (with its
// workers) when the object goes away, and a small protocol driver that
// plays the client side of one build with the packet library.
//
// The driver is header-only so that only test and benchmark programs, which
// link the protocol library, compile it.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/qx_exception.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"
#include "protocol/auth_packet.h"
#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "testing/loopback.h"

namespace qx::testing {

// The built zebServer program (QX_BUILD_DIR comes with qx_testing).
inline std::string zebServerPath() {
#ifdef QX_BUILD_DIR
  return std::string(QX_BUILD_DIR) + "/zebServer";
#else
  return "zebServer";
#endif
}

// A zebServer process. Standard output and error go to "server.out" in the
// directory. The destructor ends the process group (dispatcher and workers)
// and reaps the dispatcher.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs `program` with `args` in `dir` with `env` ("NAME=value") added to
  // the environment. Returns false when it could not be started.
  bool start(const std::string& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}, const std::string& program = "");

  // Starts a dispatcher: "-p <free port> -localHost" plus `args`, and waits
  // (at most 10 s) until the banner is in its log. Retries with another port
  // (at most 3 times) when the port was taken meanwhile.
  bool startDispatcher(const std::string& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, const std::string& program = "");

  // Waits at most `timeout_ms` for the process to end: its exit status, or -1
  // when it is still running (it is then left running).
  int waitExit(int timeout_ms);

  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  long pid() const { return child_.pid(); }
  const std::string& dir() const { return dir_; }
  std::string output() const;  // what it wrote to standard output and error
  std::string log() const;     // its zebServer.log

 private:
  platform::Process child_;
  std::string dir_;
  int port_ = -1;
};

// Credentials for the AuthPacket of a build.
struct Logon {
  std::string user;
  std::string password;
  std::optional<std::string> dbset, trill_user, trill_password, web_url;
};

// What came back from one build attempt.
struct BuildOutcome {
  int last_command = COMM_TYPE_NONE;  // the command that ended the exchange
  std::string text;                   // its first text (abort, credential error)
  bool got_result = false;
  int success = 0;
  std::string messages;               // builder messages of the result
  std::string error;                  // what went wrong on this side
};

// Connects to 127.0.0.1:port; -1 on failure. Every wait on the socket is
// limited to `recv_timeout_s` seconds.
inline int connectLoopback(int port, int recv_timeout_s = 30) {
  try {
    int sock = Connect("127.0.0.1", std::to_string(port).c_str(), 1, nullptr);
    if (sock >= 0) platform::setReceiveTimeout(sock, recv_timeout_s);
    return sock;
  } catch (const QXException&) {
    return -1;
  }
}

// Sends a CommPacket whose header unit carries `version` (same length as the
// protocol version) in place of the own one.
inline void sendCommWithVersion(int sock, CommPacket& packet, const std::string& version) {
  packet.pack();
  std::vector<std::uint8_t> frame(kFrameHeaderSize + packet.bodyLength());
  const std::uint8_t* body = packet.body();
  std::copy(body, body + packet.bodyLength(), frame.begin() + kFrameHeaderSize);
  // Header unit: 12 bytes of unit header, then the version text.
  for (std::size_t i = 0; i < version.size() && i < 11; ++i) frame[kFrameHeaderSize + 12 + i] = version[i];
  putBe32(frame.data(), kFrameMagic);
  putBe32(frame.data() + 4, packet.bodyLength());
  putBe32(frame.data() + 8, kNotEnciphered);
  SendData(sock, frame.data(), frame.size());
}

// The opening packet of a build (command 7) or of a query (command 8).
inline void sendOpening(int sock, int command, const std::string& version = kProtocolVersion) {
  CommPacket open(command, 0, "English", "ORV-1047", "ORV-850");
  if (version == kProtocolVersion) {
    open.send(sock, 0);
  } else {
    sendCommWithVersion(sock, open, version);
  }
}

// Plays the client of one build of `command` (run by the shell, no files):
// the opening packet, the logon when asked, the request (time limit in
// minutes, build directory and its option bits), the result and the end of
// the session. Bounded: at most 64 exchanges, each wait limited by the
// socket's receive time limit.
inline BuildOutcome runBuild(int sock, const std::string& command,
                             const std::optional<Logon>& logon = std::nullopt,
                             const std::string& build_dir = "", int time_limit = 1,
                             int build_options = 0) {
  BuildOutcome out;
  try {
    sendOpening(sock, COMM_TYPE_START);
    for (int step = 0; step < 64; ++step) {
      CommPacket in(sock, -1, nullptr, nullptr);
      out.last_command = in.command;
      out.text = in.strdata1.value_or("");
      switch (in.command) {
        case COMM_TYPE_SEND_AUTH: {
          if (!logon) {
            out.error = "server asked for a logon";
            return out;
          }
          AuthPacket auth(logon->user, logon->password,
                          logon->dbset ? logon->dbset->c_str() : nullptr,
                          logon->trill_user ? logon->trill_user->c_str() : nullptr,
                          logon->trill_password ? logon->trill_password->c_str() : nullptr,
                          logon->web_url ? logon->web_url->c_str() : nullptr);
          auth.send(sock, 1);
          break;
        }
        case COMM_TYPE_SEND_BUILD: {
          BuildPacket req(command.c_str(), "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850",
                          nullptr, build_dir.c_str(), "EQ", 0, time_limit, build_options, 1);
          req.send(sock, 0);
          break;
        }
        case COMM_TYPE_END: {
          CommPacket(COMM_TYPE_SEND_RESULT).send(sock, 0);
          BuildResPacket res(sock);
          out.got_result = true;
          out.success = res.success;
          out.messages = res.builderMessages;
          CommPacket(COMM_TYPE_END).send(sock, 0);
          CommPacket bye(sock, -1, nullptr, nullptr);
          out.last_command = bye.command;
          return out;
        }
        default:
          // Abort, credentials error, a broken connection (0) or anything
          // this client does not serve: the exchange is over.
          return out;
      }
    }
    out.error = "too many exchanges";
  } catch (const QXException& e) {
    out.error = e.getMessage();
  }
  return out;
}

inline BuildOutcome runBuildOn(int port, const std::string& command,
                               const std::optional<Logon>& logon = std::nullopt,
                               const std::string& build_dir = "", int time_limit = 1,
                               int build_options = 0, int recv_timeout_s = 30) {
  int sock = connectLoopback(port, recv_timeout_s);
  if (sock < 0) {
    BuildOutcome out;
    out.error = "connect failed";
    return out;
  }
  BuildOutcome out = runBuild(sock, command, logon, build_dir, time_limit, build_options);
  CloseSocket(sock);
  return out;
}

// Waits (polling every 20 ms, at most `timeout_ms`) until `done` is true.
template <class F>
bool waitFor(F done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qx::testing
