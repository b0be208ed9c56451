// zebbuild on a real pseudo-terminal: what it shows there that it keeps to
// its log when its output goes elsewhere.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/qx_exception.h"
#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/file_bulk_packet.h"
#include "protocol/packet.h"
#include "testing/client_harness.h"
#include "testing/loopback.h"
#include "testing/pty_process.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::builtProgram;
using qx::testing::LoopbackListener;
using qx::testing::makeClientAndServerDirs;
using qx::testing::PeerThread;
using qx::testing::ProgramResult;
using qx::testing::PtyProcess;
using qx::testing::runProgram;
using qx::testing::readFile;
using qx::testing::TempDir;
using qx::testing::writeFile;
using qx::testing::ZebServerProcess;

constexpr int kWaitMs = 30000;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A client directory and a server directory, open to the worker's user.
class ClientOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override { makeClientAndServerDirs(root_.path(), client_, server_dir_); }
  void startServer() {
    ASSERT_TRUE(server_.start(builtProgram("zebServer"), server_dir_)) << server_.output();
  }
  // Runs zebbuild on a terminal to its end; returns its exit code.
  int zebbuild(PtyProcess& tty, std::vector<std::string> args,
               std::vector<std::string> env = {}) {
    args.insert(args.begin(), builtProgram("zebbuild"));
    env.push_back("RI_DARE_DORA_RID=" + client_);
    if (tty.start(args, env, client_) != 0) return -2;
    tty.readUntil("\x01never\x01", kWaitMs);  // to the end of its output
    return tty.wait(kWaitMs);
  }
  std::string inClient(const std::string& name) const { return client_ + "/" + name; }

  TempDir root_;
  std::string client_ = root_.file("client");
  std::string server_dir_ = root_.file("server");
  ZebServerProcess server_;
};

TEST_F(ClientOnTerminal, VersionAndServerAnswerShowOnceOnTheTerminal) {
  startServer();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* answer;
  };
  const Case kCases[] = {
      {"version", {"-version"}, "Version:8.0.1.0.RTL"},
      {"test server", {"-h", server_.hostPort(), "-testServer"}, "Authentication Mode"},
      // With -V the log's echo shows it; it must not show twice.
      {"verbose version", {"-V", "-version"}, "Version:8.0.1.0.RTL"},
      {"verbose test server", {"-V", "-h", server_.hostPort(), "-testServer"},
       "Authentication Mode"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PtyProcess tty;
    EXPECT_EQ(0, zebbuild(tty, c.args)) << tty.output();
    EXPECT_EQ(1u, count(tty.output(), c.answer)) << tty.output();
    EXPECT_EQ(0u, count(tty.output(), "ZEBE")) << tty.output();
  }
  EXPECT_EQ(4u, count(readFile(inClient("zebbuild.log")), "Version:8.0.1.0.RTL") +
                    count(readFile(inClient("zebbuild.log")), "Authentication Mode"));
}

// Slows a transfer down: waits after every chunk it is told of.
struct SlowChunks : qx::TransferObserver {
  explicit SlowChunks(int delay_ms) : ms(delay_ms) {}
  void transferProgress(const std::string&, std::uint64_t, std::uint64_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  void transferEnded(const std::string&) override {}
  int ms;
};

// A server that takes its time: it receives "in.bin" and sends "out.bin"
// (`out` bytes) at about two seconds a file, and says the build succeeded.
class SlowServer {
 public:
  explicit SlowServer(std::string out)
      : out_(std::move(out)), thread_([this] { serve(); }) {}
  std::string hostPort() const { return listener_.hostPort(); }
  // What the server received, once the session is over; throws what it raised.
  std::string received() {
    if (std::exception_ptr e = thread_.join()) std::rethrow_exception(e);
    return qx::testing::readFile(dir_.file("in.bin"));
  }

 private:
  void serve() {
    qx::platform::UniqueFd conn = listener_.accept(kWaitMs);
    if (!conn.valid()) throw std::runtime_error("no connection");
    const int sock = conn.get();
    qx::CommPacket start(sock, 30, nullptr, nullptr);
    if (start.command != qx::COMM_TYPE_START) throw std::runtime_error("no start packet");
    qx::BuildPacket request(sock);
    SlowChunks slow_in(80);  // the client sends 4 KiB chunks, one at a time
    qx::FileBulkPacket in("in.bin.BIN", qx::FilePtr(std::fopen(dir_.file("in.bin").c_str(), "wb")));
    in.observer = &slow_in;
    in.recvBulk(sock, 1, nullptr, nullptr, nullptr);
    qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
    qx::CommPacket ask(sock, 30, nullptr, nullptr);
    qx::BuildResPacket result;
    result.success = 1;
    result.send(sock, 0);
    SlowChunks slow_out(300);  // 16 KiB chunks
    writeFile(dir_.file("out.bin"), out_);
    for (int i = 0; i < 5; ++i) {
      qx::CommPacket c(sock, 30, nullptr, nullptr);
      if (c.command != qx::COMM_TYPE_SEND_FILE) {
        if (c.command == qx::COMM_TYPE_END) qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
        return;
      }
      qx::FileBulkPacket fp(c.strdata1.value_or(""),
                            qx::FilePtr(std::fopen(dir_.file("out.bin").c_str(), "rb")));
      fp.observer = &slow_out;
      fp.sendBulk(sock, 1);
    }
  }

  TempDir dir_;
  std::string out_;
  LoopbackListener listener_;
  PeerThread thread_;
};

TEST_F(ClientOnTerminal, SlowTransfersShowAProgressLineOnlyOnATerminal) {
  const std::string in(96 * 1024, 'i');
  const std::string out(96 * 1024, 'o');
  writeFile(inClient("in.bin"), in);
  const std::vector<std::string> args = {"-b", "x", "-ib", "in.bin", "-ob", "out.bin"};
  const std::vector<std::string> env = {"ZEB_CHUNK=4096", "ZEB_SEND_WINDOW=1"};
  {
    SCOPED_TRACE("terminal");
    SlowServer server(out);
    std::vector<std::string> a = {"-h", server.hostPort()};
    a.insert(a.end(), args.begin(), args.end());
    PtyProcess tty;
    EXPECT_EQ(0, zebbuild(tty, a, env)) << tty.output();
    EXPECT_EQ(in, server.received());
    EXPECT_EQ(out, qx::testing::readFile(inClient("out.bin")));
    const std::string& shown = tty.output();
    // Sending: the size is known, so the time left is shown.
    EXPECT_NE(std::string::npos, shown.find("\rin.bin  ")) << shown;
    EXPECT_NE(std::string::npos, shown.find(" of 96.0 KiB  ")) << shown;
    EXPECT_NE(std::string::npos, shown.find(" left\x1b[K")) << shown;
    // Fetching: bytes and rate.
    EXPECT_NE(std::string::npos, shown.find("\rout.bin  ")) << shown;
    EXPECT_NE(std::string::npos, shown.find("KiB/s\x1b[K")) << shown;
    // Each line is cleared when its file is done, before anything else shows.
    EXPECT_EQ(2u, count(shown, "\r\x1b[K")) << shown;
    EXPECT_NE(std::string::npos, shown.find("\r\x1b[K", shown.rfind("\rout.bin  "))) << shown;
  }
  {
    SCOPED_TRACE("standard error to a pipe");
    SlowServer server(out);
    std::vector<std::string> a = {builtProgram("zebbuild"), "-h", server.hostPort()};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<std::string> e = env;
    e.push_back("RI_DARE_DORA_RID=" + client_);
    ProgramResult r = runProgram(a, client_, e);
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ(in, server.received());
    EXPECT_EQ("", r.err);
    EXPECT_EQ(std::string::npos, r.out.find('\r')) << r.out;
  }
}

}  // namespace
