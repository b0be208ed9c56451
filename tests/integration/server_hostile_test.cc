// zebServer against hostile and unlucky clients and operators, as real
// processes on loopback: clients that hold connections without moving, wrong
// passwords, queries while every slot is busy, a flood of bad frames, strict
// flags and logon modes that need root. The outcome is checked (the real
// client is served while the hostile connections still stand), with bounds
// generous enough for a loaded machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "platform/user.h"
#include "protocol/auth_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "testing/server_harness.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using testing::BuildOutcome;
using testing::Logon;
using testing::ServerProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether the server still holds `sock` open: nothing to read, no end.
bool stillOpen(int sock) {
  char byte;
  platform::Result<platform::Received> r = platform::recvSome(sock, &byte, 1, true);
  return r.ok() && r->state == platform::RecvState::kWouldBlock;
}

// Connections owned by the test, closed at its end.
struct Sockets {
  ~Sockets() {
    for (int s : fds) CloseSocket(s);
  }
  std::vector<int> fds;
};

// A client that keeps its connections but never finishes a packet: silent
// ones, one that sends a byte a second, a crowd of idle ones. Meanwhile a
// real client's build is served promptly, and the hostile connections are
// still open afterwards (they were not dropped to make room).
TEST(ServerHostileClients, RealClientIsServedWhileOthersHoldConnections) {
  struct Case {
    const char* name;
    int silent;
    bool trickle;
  };
  const Case cases[] = {
      {"three silent", 3, false},
      {"one trickling a byte a second", 0, true},
      {"two hundred idle", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.startDispatcher(dir.path(), {"-w", "2"}));
    Sockets held;
    for (int i = 0; i < c.silent; ++i) {
      int s = testing::connectLoopback(server.port(), 30);
      ASSERT_GE(s, 0) << i;
      held.fds.push_back(s);
    }
    std::atomic<bool> stop{false};
    std::thread trickler;
    if (c.trickle) {
      int s = testing::connectLoopback(server.port(), 30);
      ASSERT_GE(s, 0);
      held.fds.push_back(s);
      trickler = std::thread([s, &stop] {
        const unsigned char header[] = {0x01, 0xBE, 0xF9, 0x81, 0, 0, 0, 16, 0, 0, 1, 1};
        for (std::size_t i = 0; i < sizeof header && !stop.load(); ++i) {
          (void)platform::sendSome(s, header + i, 1);
          for (int t = 0; t < 10 && !stop.load(); ++t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
      });
    }
    // Let the dispatcher take them all before the real client comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    BuildOutcome out = testing::runBuildOn(server.port(), "true");
    const double took = secondsSince(start);
    stop.store(true);
    if (trickler.joinable()) trickler.join();
    EXPECT_TRUE(out.got_result) << out.error << " / " << out.text;
    EXPECT_LT(took, 5.0);
    // Beyond the bound of connections in their handshake the oldest make
    // room; the newest stand.
    const std::size_t newest = std::min<std::size_t>(held.fds.size(), 60);
    int open = 0;
    for (std::size_t i = held.fds.size() - newest; i < held.fds.size(); ++i) {
      open += stillOpen(held.fds[i]) ? 1 : 0;
    }
    EXPECT_EQ(static_cast<int>(newest), open);
  }
}

// More idle connections than the dispatcher keeps in their handshake: the
// oldest are dropped, each with a log line naming its peer, and a real client
// is still served.
TEST(ServerHostileClients, ConnectionsBeyondTheHandshakeBoundDropTheOldest) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {}));
  Sockets held;
  for (int i = 0; i < 70; ++i) {
    int s = testing::connectLoopback(server.port(), 30);
    ASSERT_GE(s, 0) << i;
    held.fds.push_back(s);
  }
  EXPECT_TRUE(testing::runBuildOn(server.port(), "true").got_result);
  // The first ones were dropped; the newest still stand.
  EXPECT_TRUE(testing::waitFor([&] { return !stillOpen(held.fds.front()); }, 5000));
  EXPECT_TRUE(stillOpen(held.fds.back()));
  EXPECT_TRUE(contains(server.log(), "Client 127.0.0.1: dropped")) << server.log();
}

// One step of a build driven by hand, for holding several builds open at
// the same time from one thread.
int nextCommand(int sock, int timeout_s) {
  CommPacket in(sock, timeout_s, nullptr, nullptr);
  return in.command;
}

// Connects, keeps the socket in `owned` and sends the opening packet of a
// build: the socket once a worker waits for the request, else -1.
int openBuild(int port, Sockets& owned) {
  const int s = testing::connectLoopback(port, 30);
  if (s < 0) return -1;
  owned.fds.push_back(s);
  testing::sendOpening(s, COMM_TYPE_START);
  return nextCommand(s, 10) == COMM_TYPE_SEND_BUILD ? s : -1;
}

// A query is answered while every build slot is busy, and a build that
// waits for a slot starts when one ends.
TEST(ServerHostileClients, QueryIsAnsweredWhileAllSlotsAreBusy) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {"-w", "2"}));
  Sockets builds;
  for (int i = 0; i < 2; ++i) {
    ASSERT_GE(openBuild(server.port(), builds), 0) << i;
    // The workers wait for their requests: both slots are taken.
  }
  auto start = Clock::now();
  int query = testing::connectLoopback(server.port(), 10);
  ASSERT_GE(query, 0);
  builds.fds.push_back(query);
  testing::sendOpening(query, COMM_TYPE_QUERY);
  EXPECT_EQ(COMM_TYPE_SERVER_INFO, nextCommand(query, 10));
  EXPECT_LT(secondsSince(start), 3.0);
  // A third build waits for a slot; ending the first lets it start.
  int third = testing::connectLoopback(server.port(), 30);
  ASSERT_GE(third, 0);
  builds.fds.push_back(third);
  testing::sendOpening(third, COMM_TYPE_START);
  EXPECT_EQ(COMM_TYPE_NONE, nextCommand(third, 1));
  CloseSocket(builds.fds[0]);
  builds.fds[0] = -1;
  EXPECT_EQ(COMM_TYPE_SEND_BUILD, nextCommand(third, 20));
}

// A flood of connections with a bad frame: every line names the peer, and
// the log grows by a bounded amount (ten lines a second, then a count).
TEST(ServerHostileClients, BadFramesAreLoggedWithThePeerAndRateLimited) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {}));
  const std::size_t before = server.log().size();
  const unsigned char bad[20] = {0x01, 0xBE, 0xF9, 0x80, 0, 0, 0, 8, 0, 0, 1, 1};
  for (int i = 0; i < 1000; ++i) {
    int s = testing::connectLoopback(server.port(), 10);
    ASSERT_GE(s, 0) << i;
    SendData(s, bad, sizeof bad);
    CloseSocket(s);
  }
  // Served afterwards, and the count of what was left out reaches the log.
  EXPECT_TRUE(testing::runBuildOn(server.port(), "true").got_result);
  EXPECT_TRUE(testing::waitFor([&] { return contains(server.log(), "were left out"); }, 5000))
      << server.log();
  const std::string log = server.log();
  EXPECT_LT(log.size() - before, 30000u) << log.size() - before;
  EXPECT_TRUE(contains(log, "Client 127.0.0.1: ")) << log;
  EXPECT_TRUE(contains(log, msgGet(msg::kInvalidPacket, static_cast<long long>(kFrameMagic),
                                   static_cast<long long>(0x01BEF980))))
      << log;
}

// Calls `visit` with the /proc directory of every process (at most 100000).
template <class F>
void forEachProcess(F visit) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (++seen > 100000) break;
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    visit(entry.path().string());
  }
}

// The processes whose command line holds `token` (NUL-separated words as
// /proc gives them).
int processesWith(const std::string& token) {
  int found = 0;
  forEachProcess([&](const std::string& dir) {
    if (contains(testing::readFile(dir + "/cmdline"), token)) ++found;
  });
  return found;
}

// The ended, unreaped children of `parent`.
int zombieChildrenOf(long parent) {
  int zombies = 0;
  forEachProcess([&](const std::string& dir) {
    std::string stat = testing::readFile(dir + "/stat");
    std::size_t paren = stat.rfind(')');
    char state = 0;
    long ppid = 0;
    if (paren != std::string::npos &&
        std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
        state == 'Z') {
      ++zombies;
    }
  });
  return zombies;
}

// A worker killed in the middle of a build: what the build started (in its
// group, and what left it with setsid) is ended and reaped by the
// dispatcher, and the build's default directory is removed.
TEST(ServerHostileClients, KilledWorkerLeavesNoProcessesNoZombiesNoDirectory) {
  TempDir dir;
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {"-w", "2"}));
  const std::string tag = std::to_string(4100 + platform::processId() % 800);
  Sockets build;
  const int s = openBuild(server.port(), build);
  ASSERT_GE(s, 0);
  // The script's parent is the worker.
  const std::string script = "setsid sleep " + tag + ".1 & sleep " + tag +
                             ".2 & echo $PPID > ../worker.pid; sleep " + tag + ".3";
  BuildPacket req(script.c_str(), "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr, "",
                  "EQ", 0, 1, 0, 1);
  req.send(s, 0);
  const std::string pid_file = dir.file("worker.pid");
  ASSERT_TRUE(testing::waitFor([&] { return testing::readFile(pid_file).size() > 1; }, 10000));
  ASSERT_TRUE(testing::waitFor(
      [&] { return processesWith(std::string("sleep\0", 6) + tag + ".3") == 1; }, 5000));
  const long worker = std::stol(testing::readFile(pid_file));
  char name[32];
  std::snprintf(name, sizeof name, "tb%lx", static_cast<unsigned long>(worker));
  ASSERT_TRUE(std::filesystem::is_directory(dir.file(name)));
  // The test's own server's worker.
  ASSERT_EQ(0, std::system(("kill -9 " + std::to_string(worker)).c_str()));
  EXPECT_TRUE(testing::waitFor(
      [&] {
        return processesWith(std::string("sleep\0", 6) + tag + ".") == 0 &&
               zombieChildrenOf(server.pid()) == 0;
      },
      10000))
      << processesWith(std::string("sleep\0", 6) + tag + ".") << " left, "
      << zombieChildrenOf(server.pid()) << " zombies";
  EXPECT_TRUE(testing::waitFor([&] { return !std::filesystem::exists(dir.file(name)); }, 5000));
  // And the server goes on serving.
  EXPECT_TRUE(testing::runBuildOn(server.port(), "true").got_result);
}

// What a killed worker's build left is ended a step at a time, so the
// dispatcher serves others meanwhile: a query is answered while a leftover
// that ignores SIGTERM still lives (it gets SIGKILL a second later). As
// root, the default name the worker would take is held by another user
// beforehand, so the build runs in "tb<pid>-1": that directory goes, the
// other user's stays.
TEST(ServerHostileClients, KilledWorkerLeftoversEndWithoutDelayingOthers) {
  TempDir dir;
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const bool squat = platform::isEffectiveRoot();
  if (squat) {
    // The next few thousand process ids' names, given to "nobody": the
    // worker's id is among them unless the machine is very busy.
    const long last = std::stol(testing::readFile("/proc/sys/kernel/ns_last_pid"));
    for (long pid = last + 1; pid <= last + 3000; ++pid) {
      char name[32];
      std::snprintf(name, sizeof name, "tb%lx", static_cast<unsigned long>(pid));
      std::filesystem::create_directory(dir.file(name));
    }
    ASSERT_EQ(0, std::system(("chown nobody '" + dir.path() + "'/tb*").c_str()));
  }
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {"-w", "2"}));
  const std::string tag = "zebleft" + std::to_string(platform::processId());
  Sockets build;
  const int s = openBuild(server.port(), build);
  ASSERT_GE(s, 0);
  // The leftover marks SIGTERM in a file and goes on. Its command line
  // holds the tag; the script's own, only the tag's parts.
  const std::string script = "L=" + tag.substr(0, 3) + "; setsid sh -c \"trap 'echo > ../left.term' "
                             "TERM; echo > ../left.up; while :; do sleep 0.1; done; : ${L}" +
                             tag.substr(3) + "\" >/dev/null 2>&1 & echo $PPID > ../worker.pid; "
                             "pwd > ../build.dir; sleep 60";
  BuildPacket req(script.c_str(), "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr, "",
                  "EQ", 0, 2, 0, 1);
  req.send(s, 0);
  ASSERT_TRUE(testing::waitFor(
      [&] {
        return testing::readFile(dir.file("worker.pid")).size() > 1 &&
               testing::readFile(dir.file("build.dir")).size() > 1 &&
               std::filesystem::exists(dir.file("left.up"));
      },
      10000));
  const long worker = std::stol(testing::readFile(dir.file("worker.pid")));
  std::string build_dir = testing::readFile(dir.file("build.dir"));
  build_dir.pop_back();
  char stem[32];
  std::snprintf(stem, sizeof stem, "tb%lx", static_cast<unsigned long>(worker));
  if (squat) {
    ASSERT_EQ(dir.file(stem) + "-1", build_dir) << "the worker's id was not among those held";
  } else {
    ASSERT_EQ(dir.file(stem), build_dir);
  }
  ASSERT_EQ(0, std::system(("kill -9 " + std::to_string(worker)).c_str()));
  ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(dir.file("left.term")); },
                               10000));
  // Within the leftover's grace, a query is answered.
  int query = testing::connectLoopback(server.port(), 10);
  ASSERT_GE(query, 0);
  build.fds.push_back(query);
  testing::sendOpening(query, COMM_TYPE_QUERY);
  EXPECT_EQ(COMM_TYPE_SERVER_INFO, nextCommand(query, 10));
  // (A fork of it on its way to exec "sleep" carries the tag too.)
  EXPECT_GE(processesWith(tag), 1) << "the query waited for the leftover's end";
  // Then the leftover is killed and reaped, and the build's directory goes.
  EXPECT_TRUE(testing::waitFor(
      [&] { return processesWith(tag) == 0 && zombieChildrenOf(server.pid()) == 0; }, 15000))
      << processesWith(tag) << " left, " << zombieChildrenOf(server.pid()) << " zombies";
  EXPECT_TRUE(testing::waitFor([&] { return !std::filesystem::exists(build_dir); }, 5000));
  if (squat) {
    EXPECT_TRUE(std::filesystem::is_directory(dir.file(stem)));
  }
}

// Runs a shell command, again while it fails (tests running side by side may
// hold the lock of the account files for a moment); at most 20 times.
bool retried(const std::string& command) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (std::system(command.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// Wrong passwords cost PAM about two seconds each, on threads of their own:
// a good logon right behind five wrong ones is served without waiting for
// them. Needs root and a temporary local user.
TEST(ServerHostileClients, WrongPasswordsDoNotDelayAGoodLogon) {
  if (!platform::isEffectiveRoot()) GTEST_SKIP() << "needs root: creates a local user";
  const std::string user = "zebh" + std::to_string(platform::processId());
  const std::string password = "Pw-" + std::to_string(platform::processId()) + "-h9";
  struct UserGuard {
    std::string name;
    ~UserGuard() {
      retried("! id -u " + name + " >/dev/null 2>&1 || userdel -r " + name + " >/dev/null 2>&1");
    }
  } guard{user};
  ASSERT_TRUE(retried("id -u " + user + " >/dev/null 2>&1 || useradd -m -s /bin/sh " + user +
                      " >/dev/null 2>&1"));
  ASSERT_TRUE(retried("echo '" + user + ":" + password + "' | chpasswd"));
  TempDir dir;
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  ServerProcess server;
  ASSERT_TRUE(server.startDispatcher(dir.path(), {"-a", "1", "-w", "2"}));
  Sockets wrong;
  for (int i = 0; i < 5; ++i) {
    int s = testing::connectLoopback(server.port(), 30);
    ASSERT_GE(s, 0);
    wrong.fds.push_back(s);
    testing::sendOpening(s, COMM_TYPE_START);
    ASSERT_EQ(COMM_TYPE_SEND_AUTH, nextCommand(s, 10));
    AuthPacket(user, "wrong-" + std::to_string(i)).send(s, 1);
  }
  auto start = Clock::now();
  Logon good;
  good.user = user;
  good.password = password;
  BuildOutcome out = testing::runBuildOn(server.port(), "true", good);
  const double took = secondsSince(start);
  EXPECT_TRUE(out.got_result) << out.error << " / " << out.text;
  // Five failures in a row would take ten seconds.
  EXPECT_LT(took, 5.0);
  for (int s : wrong.fds) {
    CommPacket answer(s, 20, nullptr, nullptr);
    EXPECT_EQ(COMM_TYPE_ABORT, answer.command);
    EXPECT_EQ(msgGet(msg::kNotAuthorized, user), answer.strdata1.value_or(""));
  }
}

// -a, -p and -w take a decimal number in range, or the server does not start:
// the bad value is named, the usage follows, nothing listens.
TEST(ServerStrictFlags, RefusesValuesThatAreNotNumbersInRange) {
  const std::string usage = msgGet(msg::kServerUsage, testing::zebServerPath());
  struct Case {
    std::vector<std::string> args;
    const char* flag;
    const char* value;
  };
  const Case cases[] = {
      {{"-p", "5010", "-a", "yes"}, "-a", "yes"},
      {{"-p", "5010", "-a", "3"}, "-a", "3"},
      {{"-p", "99999"}, "-p", "99999"},
      {{"-p", "0"}, "-p", "0"},
      {{"-p", "5010", "-w", "0"}, "-w", "0"},
      {{"-p", "5010", "-w", "65"}, "-w", "65"},
      {{"-p", "5010", "-w", "4x"}, "-w", "4x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.start(dir.path(), c.args));
    EXPECT_EQ(1, server.waitExit(10000));
    const std::string out = server.output();
    EXPECT_TRUE(contains(out, msgGet(msg::kExpectingValue, c.flag, c.value))) << out;
    EXPECT_TRUE(contains(out, usage)) << out;
    EXPECT_FALSE(contains(server.log(), "Ready to serve")) << server.log();
  }
}

// Modes 1 and 2 log users on and start builds as them: without root the
// server says why on standard error and ends before its banner. Run as root,
// the server is started with the "nobody" ids.
TEST(ServerStrictFlags, LogonModesWithoutRootEndBeforeTheBanner) {
  std::string program = testing::zebServerPath();
  std::vector<std::string> prefix;
  if (platform::isEffectiveRoot()) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs /usr/bin/setpriv";
    prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    program = "/usr/bin/setpriv";
  }
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    ServerProcess server;
    std::vector<std::string> args = prefix;
    args.insert(args.end(),
                {"-p", std::to_string(testing::freeLoopbackPort()), "-localHost", "-a", mode});
    ASSERT_TRUE(server.start(dir.path(), args, {}, program));
    EXPECT_EQ(255, server.waitExit(10000));
    const std::string out = server.output();
    EXPECT_TRUE(contains(out, std::string("authentication mode ") + mode + " needs root rights"))
        << out;
    EXPECT_FALSE(contains(out + server.log(), "Ready to serve")) << out;
  }
}

}  // namespace
}  // namespace qx
