// The worker under hostile and unlucky load, with a real zebServer on
// loopback: the operator's cap on the time limit, build output of any size,
// nothing a build starts outlives it, a client that hangs up or stops
// moving loses its build, and a named build directory serves one build at a
// time. Limits are made small through the server's environment.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "protocol/wire.h"
#include "testing/server_harness.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using testing::ServerProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

struct Request {
  std::string command;
  int timeout = 0;        // minutes
  std::string build_dir;  // empty: the default name
  int options = 0;
};

using Outcome = testing::BuildOutcome;

// Plays the client of one build without logon: opening, request, result,
// end. Every wait is limited to 60 s (the bounded-output rows move tens of
// megabytes).
Outcome runRequestOn(int port, const Request& r) {
  return testing::runBuildOn(port, r.command, std::nullopt, r.build_dir, r.timeout, r.options,
                             60);
}

// Sends the opening packet of a build on `sock`: the command that answers
// it (COMM_TYPE_SEND_BUILD when a worker waits for the request).
int openBuild(int sock) {
  testing::sendOpening(sock, COMM_TYPE_START);
  return CommPacket(sock, -1, nullptr, nullptr).command;
}

// The number after "<key>=" in the script's output within the builder
// messages `text` (the command line above it names the key too), or -1.
long numberAfter(const std::string& text, const std::string& key) {
  std::size_t from = text.find(msgGet(msg::kScriptOutputBegin));
  if (from == std::string::npos) return -1;
  std::size_t at = text.find(key + "=", from);
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + key.size() + 1));
}

// Whether process `pid` still runs (a zombie or a reused id running
// something else does not count).
bool sleeperRuns(long pid) {
  std::string cmdline = testing::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  return contains(cmdline, "sleep") && !zombie;
}

class WorkerLimits : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(server_.startDispatcher(dir_.path(), args, env)) << server_.output();
  }
  TempDir dir_;
  ServerProcess server_;
};

TEST_F(WorkerLimits, OperatorCapsTheTimeLimit) {
  struct Case {
    const char* name;
    int requested;
    const char* line;  // the capping line, or null when the request stands
  };
  const Case kCases[] = {
      {"no limit gets the cap", 0, "0 (none)"},
      {"a larger limit gets the cap", 500, "500 minutes"},
      {"a smaller limit stands", 1, nullptr},
      {"the cap itself stands", 2, nullptr},
  };
  start({"ZEB_MAX_TIME_LIMIT=2"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.command = "true";
    r.timeout = c.requested;
    Outcome out = runRequestOn(server_.port(), r);
    ASSERT_TRUE(out.got_result) << out.error << out.text;
    EXPECT_EQ(1, out.success);
    const std::string capped =
        msgGet(msg::kTimeLimitCapped, c.line ? c.line : "", std::to_string(2));
    if (c.line) {
      EXPECT_TRUE(contains(out.messages, capped)) << out.messages;
    } else {
      EXPECT_FALSE(contains(out.messages, "maximum time limit")) << out.messages;
    }
  }
}

TEST_F(WorkerLimits, WithoutACapNoLimitStaysNoLimit) {
  start({});
  Request r;
  r.command = "true";
  Outcome out = runRequestOn(server_.port(), r);
  ASSERT_TRUE(out.got_result) << out.error;
  EXPECT_FALSE(contains(out.messages, "maximum time limit")) << out.messages;
}

TEST_F(WorkerLimits, BuildOutputIsBoundedToHeadAndTail) {
  constexpr long kCap = 100000;
  start({"ZEB_MAX_BUILD_OUTPUT=" + std::to_string(kCap)});
  struct Case {
    const char* name;
    long filler;  // bytes between the markers
  };
  // The markers add 22 bytes: the first row fits exactly.
  const Case kCases[] = {{"fits the cap", kCap - 22}, {"ten times the cap", 10 * kCap}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.command = "printf HEAD-MARKER:; head -c " + std::to_string(c.filler) +
                " /dev/zero | tr '\\0' x; printf :TAIL-MARK";
    Outcome out = runRequestOn(server_.port(), r);
    ASSERT_TRUE(out.got_result) << out.error;
    const std::string& m = out.messages;
    const std::size_t begin = m.find(msgGet(msg::kScriptOutputBegin));
    const std::size_t end = m.find(msgGet(msg::kScriptOutputEnd));
    ASSERT_NE(std::string::npos, begin);
    ASSERT_NE(std::string::npos, end);
    const std::string output = m.substr(begin + std::strlen(msgGet(msg::kScriptOutputBegin)),
                                        end - begin - std::strlen(msgGet(msg::kScriptOutputBegin)));
    const long total = c.filler + 22;
    EXPECT_EQ(0u, output.find("HEAD-MARKER:xxx"));
    EXPECT_EQ(output.size() - 10, output.rfind("xx:TAIL-MARK") + 2);
    if (total <= kCap) {
      EXPECT_EQ(static_cast<std::size_t>(total), output.size());
      EXPECT_FALSE(contains(output, "left out"));
    } else {
      const std::string line =
          msgGet(msg::kOutputLeftOut, std::to_string(total - kCap), std::to_string(kCap));
      EXPECT_TRUE(contains(output, line)) << output.substr(kCap / 2 - 20, 200);
      EXPECT_EQ(static_cast<std::size_t>(kCap) + line.size(), output.size());
      EXPECT_EQ(static_cast<std::size_t>(kCap / 2), output.find(line));
    }
  }
}

TEST_F(WorkerLimits, NothingTheBuildStartedOutlivesIt) {
  struct Case {
    const char* name;
    const char* start;  // starts a sleeper, its pid in $!
  };
  const Case kCases[] = {
      {"background job", "sleep 411 &"},
      {"nohup", "nohup sleep 412 >/dev/null 2>&1 &"},
      {"setsid", "setsid sleep 413 >/dev/null 2>&1 &"},
      {"a double fork out of the group",
       "( setsid sh -c 'sleep 414 & echo GRAND=$! >&2' & ) 2>&1 &"},
  };
  start({});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.command = std::string(c.start) + " echo PID=$!; sleep 1";
    Outcome out = runRequestOn(server_.port(), r);
    ASSERT_TRUE(out.got_result) << out.error;
    long pid = numberAfter(out.messages, "GRAND");
    if (pid < 0) pid = numberAfter(out.messages, "PID");
    ASSERT_GT(pid, 1) << out.messages;
    EXPECT_FALSE(sleeperRuns(pid)) << "pid " << pid << " still runs";
  }
}

TEST_F(WorkerLimits, TimeLimitEndsWhatLeftTheGroup) {
  // A negative limit ends the build at the first check.
  start({});
  Request r;
  r.command = "setsid sleep 415 >/dev/null 2>&1 & echo PID=$!; sleep 300";
  r.timeout = -1;
  Outcome out = runRequestOn(server_.port(), r);
  ASSERT_TRUE(out.got_result) << out.error;
  EXPECT_EQ(0, out.success);
  long pid = numberAfter(out.messages, "PID");
  ASSERT_GT(pid, 1) << out.messages;
  EXPECT_FALSE(sleeperRuns(pid));
}

TEST_F(WorkerLimits, ClientThatHangsUpStopsItsBuild) {
  start({});
  int sock = testing::connectLoopback(server_.port(), 30);
  ASSERT_GE(sock, 0);
  const std::string pid_file = dir_.path() + "/sleeper.pid";
  ASSERT_EQ(COMM_TYPE_SEND_BUILD, openBuild(sock));
  const std::string command =
      "setsid sleep 416 >/dev/null 2>&1 & echo $! > " + pid_file + "; sleep 300";
  BuildPacket req(command.c_str(), "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr, "",
                  "EQ", 0, 0, 0, 1);
  req.send(sock, 0);
  CommPacket end(sock, -1, nullptr, nullptr);
  ASSERT_EQ(COMM_TYPE_END, end.command);
  // The client asks for the result as it does, then goes away.
  CommPacket(COMM_TYPE_SEND_RESULT).send(sock, 0);
  long pid = -1;
  for (int i = 0; i < 200 && pid < 0; ++i) {
    std::string text = testing::readFile(pid_file);
    if (!text.empty() && text.back() == '\n') pid = std::stol(text);
    if (pid < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(pid, 1);
  CloseSocket(sock);
  // The build stops at once, long before its own end, and takes what it
  // started with it.
  const auto began = Clock::now();
  for (int i = 0; i < 300 && sleeperRuns(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(sleeperRuns(pid));
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
  for (int i = 0; i < 100 && !contains(server_.log(), "ZEBE-024"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(contains(server_.log(), "ZEBE-024")) << server_.log();
}

TEST_F(WorkerLimits, ClientThatDoesNotMoveLosesItsSlot) {
  enum class Act { kSilent, kTrickle };
  struct Case {
    const char* name;
    Act act;
    const char* logged;  // the reason in the server log
  };
  const Case kCases[] = {
      {"silent after the start packet", Act::kSilent, "ZEBE-160"},
      {"trickling the request", Act::kTrickle, "ZEBE-161"},
  };
  // One build slot: while the bad client holds it, nobody else builds.
  start({"ZEB_CLIENT_IDLE_LIMIT=2", "ZEB_MIN_TRANSFER_RATE=1000", "ZEB_TRANSFER_RATE_WINDOW=4"},
        {"-w", "1"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int bad = testing::connectLoopback(server_.port(), 30);
    ASSERT_GE(bad, 0);
    ASSERT_EQ(COMM_TYPE_SEND_BUILD, openBuild(bad));
    const auto began = Clock::now();
    if (c.act == Act::kTrickle) {
      // One byte of the request every 200 ms: 5 bytes a second, never a
      // pause the idle limit would catch. Until the worker cuts it (it
      // answers or closes), at most 30 s.
      BuildPacket req("true", "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr, "", "EQ",
                      0, 0, 0, 1);
      req.pack();
      std::vector<std::uint8_t> frame(kFrameHeaderSize + req.bodyLength());
      std::copy(req.body(), req.body() + req.bodyLength(), frame.begin() + kFrameHeaderSize);
      putBe32(frame.data(), kFrameMagic);
      putBe32(frame.data() + 4, req.bodyLength());
      putBe32(frame.data() + 8, kNotEnciphered);
      for (std::size_t i = 0; i < frame.size() && Clock::now() - began < std::chrono::seconds(30);
           ++i) {
        platform::Result<std::array<bool, 2>> cut = platform::waitReadable({bad}, 200);
        if (cut.ok() && (*cut)[0]) break;
        if (!platform::sendAll(bad, frame.data() + i, 1).ok()) break;
      }
    }
    // A build behind it is served once the bad client is cut.
    Request r;
    r.command = "echo served";
    Outcome out = runRequestOn(server_.port(), r);
    ASSERT_TRUE(out.got_result) << out.error << out.text;
    EXPECT_TRUE(contains(out.messages, "served\n"));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
    CloseSocket(bad);
    EXPECT_TRUE(contains(server_.log(), c.logged)) << server_.log();
  }
}

// A socket connected to 127.0.0.1:`port` whose receive buffer is small, so
// what the peer sends waits in its own buffer once this side stops reading;
// -1 on failure.
int connectWithSmallBuffer(int port) {
  auto where = platform::resolve("127.0.0.1", std::to_string(port).c_str(), platform::kFamilyInet,
                                 false);
  if (!where.ok() || where->empty()) return -1;
  const platform::ResolvedAddr& a = where->front();
  platform::Result<platform::UniqueFd> s = platform::createSocket(a.family, a.socktype, a.protocol);
  if (!s.ok()) return -1;
  // Set before the connection, so the window the peer sees is small too.
  if (!platform::setReceiveBuffer(s->get(), 4096).ok()) return -1;
  if (!platform::connectTo(s->get(), a).ok()) return -1;
  platform::setReceiveTimeout(s->get(), 30);
  return s->release();
}

// A client that reads the result a few bytes at a time, or not at all,
// loses its build slot like one that trickles its inputs: the worker cuts
// it, says why in the log, and a build behind it is served.
TEST_F(WorkerLimits, ClientThatReadsTooSlowlyLosesItsSlot) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::size_t bytes_per_read;  // every 100 ms; 0: never reads
    const char* logged;
  };
  const Case kCases[] = {
      {"reads a few bytes at a time",
       {"ZEB_MIN_TRANSFER_RATE=100000", "ZEB_TRANSFER_RATE_WINDOW=2", "ZEB_CLIENT_IDLE_LIMIT=30"},
       256,
       "ZEBE-173"},
      {"stops reading",
       {"ZEB_MIN_TRANSFER_RATE=0", "ZEB_CLIENT_IDLE_LIMIT=3"},
       0,
       "ZEBE-172"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerProcess server;
    // One build slot: while the slow reader holds it, nobody else builds.
    ASSERT_TRUE(server.startDispatcher(dir.path(), {"-w", "1"}, c.env)) << server.output();
    int slow = connectWithSmallBuffer(server.port());
    ASSERT_GE(slow, 0);
    ASSERT_EQ(COMM_TYPE_SEND_BUILD, openBuild(slow));
    // 30 MB of output: far more than the socket buffers hold.
    BuildPacket req("head -c 30000000 /dev/zero | tr '\\0' x", "", kScriptNone, "ORV-1047",
                    "ORV-850", "ORV-850", nullptr, "", "EQ", 0, 0, 0, 1);
    req.send(slow, 0);
    CommPacket end(slow, -1, nullptr, nullptr);
    ASSERT_EQ(COMM_TYPE_END, end.command);
    CommPacket(COMM_TYPE_SEND_RESULT).send(slow, 0);
    const auto began = Clock::now();
    // Reads on at its pace until the worker has cut it, at most 40 s. (The
    // end of the connection would only show behind the megabytes still
    // buffered on the way.)
    std::vector<char> piece(c.bytes_per_read > 0 ? c.bytes_per_read : 1);
    bool cut = false;
    while (!cut && Clock::now() - began < std::chrono::seconds(40)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (c.bytes_per_read > 0) (void)platform::recvSome(slow, piece.data(), piece.size(), true);
      cut = contains(server.log(), c.logged);
    }
    EXPECT_TRUE(cut) << server.log();
    // A build behind it is served.
    Outcome out = testing::runBuildOn(server.port(), "echo served", std::nullopt, "", 1, 0, 30);
    EXPECT_TRUE(out.got_result) << out.error << out.text;
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(40));
    CloseSocket(slow);
  }
}

// The worker's children (from /proc).
std::vector<long> childrenOf(long parent) {
  std::vector<long> found;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (++seen > 100000) break;
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::readFile(entry.path().string() + "/stat");
    std::size_t paren = stat.rfind(')');
    char state = 0;
    long ppid = 0;
    if (paren != std::string::npos &&
        std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z') {
      found.push_back(std::stol(name));
    }
  }
  return found;
}

// A stop signal while the worker waits for the client, before or after the
// script run, ends the session as soundly as during the run: the client gets
// the abort with the stop message, the log says so, the build directory goes
// and the worker ends.
TEST_F(WorkerLimits, StopSignalDuringATransferEndsTheSessionSoundly) {
  enum class Stage { kInputFile, kAfterTheRun };
  struct Case {
    const char* name;
    Stage stage;
    const char* signal;
  };
  const Case kCases[] = {
      {"waiting for an input file, SIGTERM", Stage::kInputFile, "TERM"},
      {"waiting for the result request, SIGHUP", Stage::kAfterTheRun, "HUP"},
      {"waiting for the result request, SIGINT", Stage::kAfterTheRun, "INT"},
  };
  std::filesystem::permissions(dir_.path(),
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  start({});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int sock = testing::connectLoopback(server_.port(), 30);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(COMM_TYPE_SEND_BUILD, openBuild(sock));
    BuildPacket req("echo ran", "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr, "",
                    "EQ", 0, 0, 0, 1);
    if (c.stage == Stage::kInputFile) req.inputFiles = {"in.txt"};
    req.send(sock, 0);
    CommPacket next(sock, -1, nullptr, nullptr);
    ASSERT_EQ(c.stage == Stage::kInputFile ? COMM_TYPE_SEND_FILE : COMM_TYPE_END, next.command);
    // The worker now waits for the client, in its build directory.
    std::vector<long> workers = childrenOf(server_.pid());
    ASSERT_EQ(1u, workers.size());
    const std::string build_dir =
        std::filesystem::read_symlink("/proc/" + std::to_string(workers[0]) + "/cwd").string();
    ASSERT_TRUE(contains(build_dir, "/tb")) << build_dir;
    ASSERT_EQ(0, std::system(("kill -" + std::string(c.signal) + " " +
                              std::to_string(workers[0]))
                                 .c_str()));
    CommPacket told(sock, -1, nullptr, nullptr);
    EXPECT_EQ(COMM_TYPE_ABORT, told.command);
    EXPECT_TRUE(contains(told.strdata1.value_or(""), "ZEBE-162")) << told.strdata1.value_or("");
    CloseSocket(sock);
    EXPECT_TRUE(testing::waitFor([&] { return childrenOf(server_.pid()).empty(); }, 10000));
    EXPECT_FALSE(std::filesystem::exists(build_dir)) << build_dir;
  }
  EXPECT_TRUE(contains(server_.log(), "ZEBE-162")) << server_.log();
}

TEST_F(WorkerLimits, NamedBuildDirectoryServesOneBuildAtATime) {
  struct Case {
    const char* name;
    int options;
  };
  const Case kCases[] = {{"-l kept", 0}, {"-lc removed after", kBuildOptionC}};
  start({}, {"-w", "2"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first build holds the directory while its script runs.
    int first = testing::connectLoopback(server_.port(), 60);
    ASSERT_GE(first, 0);
    ASSERT_EQ(COMM_TYPE_SEND_BUILD, openBuild(first));
    BuildPacket req("echo first > mine; sleep 2; cat mine", "", kScriptNone, "ORV-1047", "ORV-850",
                    "ORV-850", nullptr, "shared", "EQ", 0, 0, c.options, 1);
    req.send(first, 0);
    CommPacket end(first, -1, nullptr, nullptr);
    ASSERT_EQ(COMM_TYPE_END, end.command);

    Request second;
    // Many files make the -lc removal after the answer take a while.
    second.command = "echo second > mine; mkdir -p many && cd many && seq 1 4000 | xargs touch";
    second.build_dir = "shared";
    second.options = c.options;
    Outcome out = runRequestOn(server_.port(), second);
    EXPECT_FALSE(out.got_result);
    EXPECT_EQ(COMM_TYPE_ABORT, out.last_command) << out.error;
    // The text is wrapped for the terminal: look for its parts.
    EXPECT_TRUE(contains(out.text, "ZEBE-163")) << out.text << out.error;
    EXPECT_TRUE(contains(out.text, "is in use by another")) << out.text;
    EXPECT_TRUE(contains(out.text, dir_.path() + "/shared")) << out.text;

    // The first build is undisturbed.
    CommPacket(COMM_TYPE_SEND_RESULT).send(first, 0);
    BuildResPacket res(first);
    EXPECT_EQ(1, res.success);
    EXPECT_TRUE(contains(res.builderMessages, "first\n")) << res.builderMessages;
    EXPECT_FALSE(contains(res.builderMessages, "second")) << res.builderMessages;
    CommPacket(COMM_TYPE_END).send(first, 0);
    CommPacket bye(first, -1, nullptr, nullptr);
    CloseSocket(first);

    // The next build right behind the first gets the directory at once:
    // the first's worker lets it go (and with -lc removes it) a moment
    // after its last answer, and that moment is waited out, not refused.
    for (int round = 0; round < 3; ++round) {
      Outcome again = runRequestOn(server_.port(), second);
      EXPECT_TRUE(again.got_result) << "round " << round << ": " << again.text << again.error;
    }
  }
  EXPECT_TRUE(contains(server_.log(), "ZEBE-163")) << server_.log();
}

}  // namespace
}  // namespace qx
