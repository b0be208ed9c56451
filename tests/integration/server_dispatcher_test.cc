// zebServer as a real process on loopback ports: the command line, queries,
// version checks, slow and silent clients, the concurrency limit, reaping
// and a worker that cannot be started. The client side is played with the
// packet library.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "platform/error.h"
#include "platform/socket.h"
#include "platform/user.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "testing/server_harness.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using testing::BuildOutcome;
using testing::ServerProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the exit of one command-line case.
struct CmdCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;  // must be in the output
  bool usage;           // the usage text follows
};

TEST(ServerCommandLine, ReportsErrorsAndExitsWithStatusOne) {
  const std::string usage = msgGet(msg::kServerUsage, testing::zebServerPath());
  const CmdCase cases[] = {
      {"no -p", {"-a", "1"}, 1, msgGet(msg::kRequiredFlag, "-p"), true},
      {"-p last", {"-p"}, 1, msgGet(msg::kValueMissingAtEnd, "-p"), true},
      {"flag as value", {"-p", "5010", "-a", "-w", "2"}, 1, msgGet(msg::kExpectingValue, "-a", "-w"),
       true},
      {"unknown flag", {"-p", "5010", "-x", "-y"}, 1, msgGet(msg::kExpectingFlag, "-x"), true},
      {"empty port", {"-p", ""}, 1, msgGet(msg::kRequiredFlag, "-p"), true},
  };
  for (const CmdCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.start(dir.path(), c.args));
    EXPECT_EQ(c.status, server.waitExit(10000));
    std::string out = server.output();
    EXPECT_TRUE(contains(out, c.message)) << out;
    if (c.usage) {
      EXPECT_TRUE(contains(out, usage)) << out;
    }
    // Arguments after an unknown flag are not looked at.
    EXPECT_FALSE(contains(out, msgGet(msg::kExpectingFlag, "-y")));
    // Errors reach the log as well.
    EXPECT_TRUE(contains(server.log(), c.message));
  }
}

TEST(ServerCommandLine, WorkerModeWinsOverErrors) {
  TempDir dir;
  ServerProcess server;
  // +H with a descriptor that is not open: worker mode, which fails (-1)
  // instead of reporting the command-line error and the usage.
  ASSERT_TRUE(server.start(dir.path(), {"+H", "384", "+U", "alice", "-a", "1", "-x"}));
  EXPECT_EQ(255, server.waitExit(10000));
  std::string out = server.output();
  EXPECT_TRUE(contains(out, msgGet(msg::kExpectingFlag, "-x")));
  EXPECT_FALSE(contains(out, msgGet(msg::kServerUsage, testing::zebServerPath()))) << out;
}

TEST(ServerCommandLine, VerbosityThreePrintsTheSettingsAndTheBanner) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {"-V", "-V", "-V", "-V", "-a", "0"}));
  std::string port = server.portText();
  ASSERT_TRUE(testing::waitFor([&] { return contains(server.output(), "anyone"); }, 5000));
  std::string out = server.output();
  EXPECT_TRUE(contains(out, "verbosity = '3'\nserverPort = '" + port + "'\nauthority  = '0'\n"))
      << out;
  // Verbose: the banner goes to standard output too, and the mode-0 warning.
  EXPECT_TRUE(contains(out, msgGet(msg::kServerBanner, "Linux", port, "8.0.2.0.RTL"))) << out;
  EXPECT_TRUE(contains(server.log(), "anyone who can reach port " + port));
}

TEST(ServerStartup, WarnsThatModeZeroRunsAnyonesCommands) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {}));
  ASSERT_TRUE(testing::waitFor([&] { return contains(server.output(), "anyone"); }, 5000));
  const bool root = platform::isEffectiveRoot();
  EXPECT_EQ(root, contains(server.output(), "runs as root")) << server.output();
  EXPECT_TRUE(contains(server.log(), "anyone who can reach port " + server.portText()));
  // A logon server has no such warning.
  TempDir dir2;
  ServerProcess logon;
  ASSERT_TRUE(logon.startDispatcher(dir2.path(), {"-a", "1"}));
  EXPECT_FALSE(contains(logon.output() + logon.log(), "anyone"));
}

// Authentication mode 2 needs administrator rights (effective uid 0): without
// them the server says why in the trace only and ends with status -1. Run
// as root, the test drops to the "nobody" ids for the server.
TEST(ServerStartup, ModeTwoWithoutAdministratorRightsEnds) {
  TempDir dir;
  ServerProcess server;
  std::vector<std::string> args{"-p", std::to_string(testing::freeLoopbackPort()), "-localHost",
                                "-a", "2"};
  std::string program = testing::zebServerPath();
  if (platform::isEffectiveRoot()) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs /usr/bin/setpriv";
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  ASSERT_TRUE(server.start(dir.path(), args, {"ZEB_TRACE=kdublds", "ZEB_TRACEFILE=stderr"},
                           program));
  EXPECT_EQ(255, server.waitExit(10000));
  EXPECT_TRUE(contains(server.output(),
                       "You must be the role of Administrators to run zebServer in AuthMode 2!\n"
                       "Program exit now!\nPlease correct the configuration and try again!"))
      << server.output();
}

TEST(ServerStartup, FailsWhenThePortCannotBeBound) {
  TempDir dir;
  ServerProcess first;
  ASSERT_TRUE(first.startDispatcher(dir.path(), {}));
  TempDir dir2;
  ServerProcess second;
  ASSERT_TRUE(second.start(dir2.path(), {"-p", first.portText(), "-localHost"}));
  EXPECT_EQ(255, second.waitExit(10000));
  EXPECT_TRUE(contains(second.output(), msgGet(msg::kSystemFunction, "TCP/IP",
                                               "socket, setsockpt, bind, or listen")))
      << second.output();
}

// The answer to a query, whatever version the client has.
TEST(ServerQuery, AnswersWithTheServerDescription) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {"-a", "1"}));
  for (const std::string version : {"8.0.2.0.RTL", "9.9.9.0.RTL"}) {
    SCOPED_TRACE(version);
    int sock = testing::connectLoopback(server.port());
    ASSERT_GE(sock, 0);
    testing::sendOpening(sock, COMM_TYPE_QUERY, version);
    CommPacket answer(sock, 10, nullptr, nullptr);
    EXPECT_EQ(COMM_TYPE_SERVER_INFO, answer.command);
    std::string expected = msgGet(msg::kServerInfo, testing::zebServerPath(), "Linux",
                                  "8.0.2.0.RTL", 1, platform::hostName());
    EXPECT_EQ(expected, answer.strdata1.value_or("")) << answer.strdata1.value_or("");
    // The query ends the connection.
    char byte;
    EXPECT_THROW(RecvData(sock, &byte, 1, 10), QXException);
    CloseSocket(sock);
  }
}

TEST(ServerVersions, RefusesForeignAndNewerClientsAndGoesOn) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {}));
  struct Case {
    const char* version;
    std::string text;
  };
  const Case cases[] = {
      {"8.0.2.0.XYZ", msgGet(msg::kForeignServer, "ORV")},
      {"9.0.2.0.RTL", msgGet(msg::kIncompatibleClient, "9.0.2.0.RTL", "8.0.2.0.RTL")},
      {"8.1.0.0.RTL", msgGet(msg::kIncompatibleClient, "8.1.0.0.RTL", "8.0.2.0.RTL")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    int sock = testing::connectLoopback(server.port());
    ASSERT_GE(sock, 0);
    testing::sendOpening(sock, COMM_TYPE_START, c.version);
    CommPacket answer(sock, 10, nullptr, nullptr);
    EXPECT_EQ(COMM_TYPE_ABORT, answer.command);
    EXPECT_EQ(c.text, answer.strdata1.value_or(""));
    CloseSocket(sock);
  }
  // An older client of the same line is served.
  BuildOutcome ok = testing::runBuildOn(server.port(), "true");
  EXPECT_TRUE(ok.got_result) << ok.error << " / " << ok.text;
}

// A client that sends nothing is dropped after 15 seconds, and holds no one
// else up meanwhile: the next client is served at once.
TEST(ServerHandshake, SilentClientIsDroppedAfterFifteenSeconds) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {}));
  auto start = Clock::now();
  int silent = testing::connectLoopback(server.port(), 40);
  ASSERT_GE(silent, 0);
  int second = testing::connectLoopback(server.port(), 40);
  ASSERT_GE(second, 0);
  testing::sendOpening(second, COMM_TYPE_QUERY);
  CommPacket answer(second, 40, nullptr, nullptr);
  EXPECT_EQ(COMM_TYPE_SERVER_INFO, answer.command);
  EXPECT_LT(secondsSince(start), 5.0);
  // The silent one is closed by the server after its 15 seconds.
  char byte;
  EXPECT_THROW(RecvData(silent, &byte, 1, 25), QXException);
  double waited = secondsSince(start);
  EXPECT_GE(waited, 14.0);
  EXPECT_LT(waited, 20.0);
  EXPECT_TRUE(contains(server.log(), msgGet(msg::kClientConnBroken))) << server.log();
  CloseSocket(silent);
  CloseSocket(second);
}

// A client that trickles its opening packet, one byte every few seconds,
// never runs into the per-wait limit but is cut off when the handshake as a
// whole has taken 30 seconds.
TEST(ServerHandshake, TricklingClientIsCutOffAfterThirtySeconds) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {}));
  int slow = testing::connectLoopback(server.port(), 40);
  ASSERT_GE(slow, 0);
  auto start = Clock::now();
  const unsigned char magic[] = {0x01, 0xBE, 0xF9, 0x81, 0, 0, 0, 16};
  bool cut = false;
  for (std::size_t i = 0; i < sizeof magic && secondsSince(start) < 45; ++i) {
    try {
      SendData(slow, magic + i, 1);
    } catch (const QXException&) {
      cut = true;
      break;
    }
    // Less than 15 s per byte, more than 30 s for the whole header.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (secondsSince(start) > 33) break;
  }
  char byte;
  EXPECT_THROW(RecvData(slow, &byte, 1, 15), QXException);
  double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 29.0);
  EXPECT_LT(elapsed, 45.0);
  (void)cut;
  EXPECT_TRUE(contains(server.log(), msgGet(msg::kClientConnBroken)));
  // Served normally afterwards.
  EXPECT_TRUE(testing::runBuildOn(server.port(), "true").got_result);
  CloseSocket(slow);
}

// The "tr" (timer) field of the kernel's entry for the IPv4 connection from
// local port `local` to remote port `remote`; empty when there is none. A
// keepalive timer shows as "02".
std::string tcpTimer(int local, int remote) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  for (int n = 0; n < 100000 && std::getline(in, line); ++n) {
    std::istringstream fields(line);
    std::string slot, local_addr, remote_addr, state, queues, timer;
    fields >> slot >> local_addr >> remote_addr >> state >> queues >> timer;
    auto portOf = [](const std::string& addr) {
      std::size_t colon = addr.rfind(':');
      return colon == std::string::npos ? -1 : std::stoi(addr.substr(colon + 1), nullptr, 16);
    };
    if (portOf(local_addr) == local && portOf(remote_addr) == remote) {
      return timer.substr(0, timer.find(':'));
    }
  }
  return std::string();
}

// A peer that vanished without closing is noticed on accepted connections.
TEST(ServerHandshake, AcceptedConnectionHasKeepaliveOn) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {}));
  int sock = testing::connectLoopback(server.port(), 20);
  ASSERT_GE(sock, 0);
  const int client_port = platform::localPort(sock).valueOr(-1);
  // The server's side of the connection, once the dispatcher has taken it.
  EXPECT_TRUE(testing::waitFor([&] { return tcpTimer(server.port(), client_port) == "02"; }, 3000))
      << tcpTimer(server.port(), client_port);
  CloseSocket(sock);
}

TEST(ServerHandshake, OversizedOpeningPacketIsRefusedUnread) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {}));
  int sock = testing::connectLoopback(server.port(), 20);
  ASSERT_GE(sock, 0);
  // A header announcing 1 GiB: refused before the body is read.
  const unsigned char header[20] = {0x01, 0xBE, 0xF9, 0x81, 0x40, 0, 0, 0, 0, 0, 0x01, 0x01};
  SendData(sock, header, sizeof header);
  auto start = Clock::now();
  char byte;
  EXPECT_THROW(RecvData(sock, &byte, 1, 10), QXException);
  EXPECT_LT(secondsSince(start), 5.0);
  CloseSocket(sock);
  EXPECT_TRUE(testing::runBuildOn(server.port(), "true").got_result);
}

// One step of a build driven by hand, for tests that hold several builds
// open at the same time from one thread.
int nextCommand(int sock, int timeout_s) {
  CommPacket in(sock, timeout_s, nullptr, nullptr);
  return in.command;
}

void sendTrivialRequest(int sock, const std::string& command) {
  BuildPacket req(command.c_str(), "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr, "",
                  "EQ", 0, 1, 0, 1);
  req.send(sock, 0);
}

// After the request: "all input arrived", the result, the end.
int finishBuild(int sock) {
  if (nextCommand(sock, 30) != COMM_TYPE_END) return -1;
  CommPacket(COMM_TYPE_SEND_RESULT).send(sock, 0);
  BuildResPacket res(sock);
  CommPacket(COMM_TYPE_END).send(sock, 0);
  nextCommand(sock, 30);
  return res.success;
}

TEST(ServerConcurrency, FourthBuildStartsOnlyWhenOneOfThreeEnds) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {"-w", "3"}));
  std::vector<int> socks;
  for (int i = 0; i < 3; ++i) {
    int s = testing::connectLoopback(server.port(), 30);
    ASSERT_GE(s, 0);
    socks.push_back(s);
    testing::sendOpening(s, COMM_TYPE_START);
    // The worker asks for the request: it runs.
    ASSERT_EQ(COMM_TYPE_SEND_BUILD, nextCommand(s, 10)) << i;
    sendTrivialRequest(s, "sleep 1");
  }
  int fourth = testing::connectLoopback(server.port(), 30);
  ASSERT_GE(fourth, 0);
  socks.push_back(fourth);
  testing::sendOpening(fourth, COMM_TYPE_START);
  // Three run: the fourth waits in the backlog.
  EXPECT_EQ(COMM_TYPE_NONE, nextCommand(fourth, 2));
  EXPECT_EQ(1, finishBuild(socks[0]));
  EXPECT_EQ(COMM_TYPE_SEND_BUILD, nextCommand(fourth, 10));
  sendTrivialRequest(fourth, "true");
  for (std::size_t i = 1; i < socks.size(); ++i) EXPECT_EQ(1, finishBuild(socks[i])) << i;
  for (int s : socks) CloseSocket(s);
}

TEST(ServerWorker, BuildGetsNeitherTheConnectionNorTheLog) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {}));
  // ls lists its own descriptors: the standard three and the one it reads
  // the directory with.
  BuildOutcome out = testing::runBuildOn(server.port(), "ls /proc/self/fd | tr '\\n' ' '");
  ASSERT_TRUE(out.got_result) << out.error;
  EXPECT_TRUE(contains(out.messages, "0 1 2 3 ")) << out.messages;
  EXPECT_FALSE(contains(out.messages, "0 1 2 3 4")) << out.messages;
}

// The children of a process that have not been reaped yet (zombies
// included).
std::vector<std::string> childrenOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<std::string> out;
  std::string id;
  while (in >> id) out.push_back(id);
  return out;
}

std::vector<std::string> buildDirs(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("tb", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(ServerReaping, NoZombiesNorBuildDirectoriesAfterBuilds) {
  for (const char* workers : {"1", "4"}) {
    SCOPED_TRACE(workers);
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.startDispatcher(dir.path(), {"-w", workers}));
    for (int i = 0; i < 6; ++i) {
      BuildOutcome out = testing::runBuildOn(server.port(), i % 2 ? "true" : "exit 3");
      ASSERT_TRUE(out.got_result) << out.error;
      EXPECT_EQ(i % 2, out.success);
    }
    EXPECT_TRUE(testing::waitFor([&] { return childrenOf(server.pid()).empty(); }, 5000))
        << childrenOf(server.pid()).size() << " children left";
    EXPECT_TRUE(buildDirs(dir.path()).empty());
  }
}

// A dispatcher without a free descriptor for the next connection (its soft
// descriptor limit lowered, while it waits, to its lowest free descriptor): a
// failed accept is traced with the system's error code and the concurrent
// loop goes on, while the serial loop ends with status 1. Tracing goes to
// standard error.
class ServerAcceptFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs /usr/bin/prlimit";
  }
  // The dispatcher's lowest descriptor number that is not open.
  int lowestFreeDescriptor() const {
    const std::string fd_dir = "/proc/" + std::to_string(server_.pid()) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
      if (!std::filesystem::exists(std::filesystem::symlink_status(fd_dir + std::to_string(fd))))
        return fd;
    }
    return -1;
  }
  bool setSoftLimit(int limit) const {
    const std::string cmd = "/usr/bin/prlimit --pid " + std::to_string(server_.pid()) +
                            " --nofile=" + std::to_string(limit) + ": >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // Starts the dispatcher with `args` and takes its free descriptors away.
  void startStarved(const std::vector<std::string>& args) {
    ASSERT_TRUE(server_.startDispatcher(dir_.path(), args,
                                        {"ZEB_TRACE=kdublds", "ZEB_TRACEFILE=stderr"}));
    int free_fd = lowestFreeDescriptor();
    ASSERT_GT(free_fd, 2);
    ASSERT_TRUE(setSoftLimit(free_fd));
  }
  TempDir dir_;
  ServerProcess server_;
};

TEST_F(ServerAcceptFailure, ConcurrentLoopTracesTheErrorCodeAndGoesOn) {
  startStarved({"-w", "2"});
  if (HasFatalFailure()) return;
  int sock = testing::connectLoopback(server_.port(), 20);
  ASSERT_GE(sock, 0);
  // EMFILE (24), not the -1 that the accept call returns.
  EXPECT_TRUE(testing::waitFor(
      [&] { return contains(server_.output(), "Accept failed. Error code = 24"); }, 5000))
      << server_.output().substr(0, 4000);
  EXPECT_FALSE(contains(server_.output(), "Accept failed. Error code = -1"));
  // Given descriptors again, the waiting client is served.
  ASSERT_TRUE(setSoftLimit(1024));
  testing::sendOpening(sock, COMM_TYPE_QUERY);
  CommPacket answer(sock, 20, nullptr, nullptr);
  EXPECT_EQ(COMM_TYPE_SERVER_INFO, answer.command);
  CloseSocket(sock);
}

TEST_F(ServerAcceptFailure, SerialLoopEndsWithStatusOne) {
  startStarved({});
  if (HasFatalFailure()) return;
  int sock = testing::connectLoopback(server_.port(), 20);
  ASSERT_GE(sock, 0);
  EXPECT_EQ(1, server_.waitExit(10000));
  EXPECT_TRUE(contains(server_.output(), "TCP/IP error with accept()")) << server_.output();
  CloseSocket(sock);
}

// A copy of the server whose file loses its execute bits once it runs: every
// execv of a worker fails.
class ServerWorkerLaunch : public ::testing::Test {
 protected:
  void startServer(const std::vector<std::string>& args) {
    program_ = bin_.file("zebServer");
    std::filesystem::copy_file(testing::zebServerPath(), program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    ASSERT_TRUE(server_.startDispatcher(dir_.path(), args, {}, program_));
    std::filesystem::permissions(program_,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  TempDir bin_;
  TempDir dir_;
  std::string program_;
  ServerProcess server_;
};

TEST_F(ServerWorkerLaunch, ClientGetsCredentialErrorNamingTheCall) {
  startServer({});
  auto start = Clock::now();
  BuildOutcome out = testing::runBuildOn(server_.port(), "true");
  EXPECT_EQ(COMM_TYPE_CREDENTIALS, out.last_command);
  EXPECT_EQ(msgGet(msg::kCredentialError, "execv()", 13, platform::errorText(13)), out.text);
  // The serial dispatcher does not retry.
  EXPECT_LT(secondsSince(start), 2.5);
  // Once the program can run again, builds are served.
  std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  EXPECT_TRUE(testing::runBuildOn(server_.port(), "true").got_result);
}

TEST_F(ServerWorkerLaunch, ConcurrentDispatcherRetriesOnceAfterThreeSeconds) {
  startServer({"-w", "2"});
  auto start = Clock::now();
  BuildOutcome out = testing::runBuildOn(server_.port(), "true");
  EXPECT_EQ(COMM_TYPE_CREDENTIALS, out.last_command);
  EXPECT_GE(secondsSince(start), 2.9);
  EXPECT_TRUE(contains(out.text, "execv()"));
}

}  // namespace
}  // namespace qx
