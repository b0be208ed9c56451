// The process owner with real children: exit statuses, the process group a
// time limit kills, waits with a limit, the destructor that never leaves a
// child behind, the launch with its descriptors, signals and user switch,
// and a program on a pseudo-terminal.

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "platform/socket.h"
#include "platform/terminal.h"
#include "platform/user.h"
#include "testing/temp_dir.h"

namespace qx::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Whether `pid` names a process that has not been reaped (a zombie counts).
bool exists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Whether `pid` is gone or a zombie: it runs no more.
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls `done` until it holds or `ms` have passed.
template <class F>
bool within(int ms, F done) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Process spawnOrFail(const std::vector<std::string>& argv, int output_fd = -1) {
  Result<Process> p = Process::spawn(argv, output_fd);
  if (!p.ok()) throw std::runtime_error(describe(p.error()));
  return std::move(p).value();
}

// The exit status once `p` has ended, waiting at most 10 s.
int endOf(Process& p) {
  Result<int> code = p.wait(10000);
  if (!code.ok()) return -1000 - code.error().code;
  return *code;
}

TEST(ProcessSpawn, ExitStatusesReadAsCodesOr128PlusSignal) {
  struct Case {
    const char* script;
    int want;
  };
  const Case kCases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    // "sh" holds no '/': it is found along PATH.
    Process p = spawnOrFail({"sh", "-c", c.script});
    EXPECT_EQ(c.want, endOf(p));
    EXPECT_FALSE(p.running());
  }
}

TEST(ProcessSpawn, OutputGoesToTheDescriptorAndInputIsEmpty) {
  testing::TempDir dir;
  Result<UniqueFd> out = openFile(dir.file("out"), kOpenWrite | kOpenCreate, 0600);
  ASSERT_TRUE(out.ok());
  // The child reads end of input at once, writes both streams to the file,
  // and leads a process group of its own.
  Process p = spawnOrFail({"/bin/sh", "-c",
                           "cat; echo out; echo err >&2; "
                           "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && echo leader"},
                          out->get());
  EXPECT_EQ(0, endOf(p));
  EXPECT_EQ("out\nerr\nleader\n", testing::readFile(dir.file("out")));
}

TEST(ProcessSpawn, OutputOnAStandardDescriptorStillReachesIt) {
  // Descriptor 2 as the output must not be lost to the redirections.
  Process p = spawnOrFail({"/bin/sh", "-c", "echo to-stderr; exit 4"}, kStderr);
  EXPECT_EQ(4, endOf(p));
}

TEST(ProcessSpawn, AProgramThatCannotStartIsReportedAndLeavesNothing) {
  Result<Process> missing = Process::spawn({"no-such-program-anywhere"}, -1);
  ASSERT_FALSE(missing.ok());
  EXPECT_STREQ("posix_spawnp", missing.error().call);
  EXPECT_EQ(ENOENT, missing.error().code);
  Result<Process> empty = Process::spawn({}, -1);
  EXPECT_FALSE(empty.ok());
  Result<Process> bad_fd = Process::spawn({"true"}, 1000);
  ASSERT_FALSE(bad_fd.ok()) << "an output descriptor that is not open";
  EXPECT_EQ(EBADF, bad_fd.error().code);
}

TEST(ProcessWait, TimeLimitedWaitSeesRunningThenEnded) {
  Process p = spawnOrFail({"/bin/sh", "-c", "sleep 0.5"});
  auto t0 = Clock::now();
  Result<int> first = p.wait(100);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(kStillRunning, *first);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(95));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(kStillRunning, p.wait(0).valueOr(-1)) << "a look does not wait";
  // The end is seen at once, long before the limit.
  t0 = Clock::now();
  EXPECT_EQ(0, endOf(p));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  Result<int> again = p.wait(0);
  ASSERT_FALSE(again.ok()) << "nothing left to wait for";
  EXPECT_EQ(ECHILD, again.error().code);
}

TEST(ProcessWait, PidfdWakesTheEventWaiter) {
  Process p = spawnOrFail({"true"});
  ASSERT_GE(p.waitFd(), 0);
  Result<std::vector<bool>> ready = waitForEvents({-1, p.waitFd()}, 5000);
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE((*ready)[0]);
  EXPECT_TRUE((*ready)[1]);
  EXPECT_EQ(0, p.wait(0).valueOr(-1));
}

TEST(ProcessKill, GroupKillReachesAGrandchild) {
  testing::TempDir dir;
  const std::string pid_file = dir.file("grandchild");
  // The script starts a grandchild that ignores nothing and would outlive it.
  Process p = spawnOrFail({"/bin/sh", "-c",
                           "sleep 60 & echo $! > '" + pid_file + ".tmp'; mv '" + pid_file +
                               ".tmp' '" + pid_file + "'; wait"});
  ASSERT_TRUE(within(10000, [&] { return std::filesystem::exists(pid_file); }));
  const int grandchild = std::stoi(testing::readFile(pid_file));
  const int child = p.pid();
  p.killGroup(200);
  EXPECT_FALSE(p.running());
  EXPECT_FALSE(exists(child)) << "the child is reaped";
  EXPECT_TRUE(within(5000, [&] { return ended(grandchild); })) << "the grandchild is killed";
}

TEST(ProcessKill, GraceEndsAtOnceWhenTheChildObeysSigterm) {
  Process p = spawnOrFail({"sleep", "60"});
  auto t0 = Clock::now();
  p.killGroup(5000);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(p.running());
}

TEST(ProcessKill, SignalEndsTheChildWithItsStatus) {
  Process p = spawnOrFail({"sleep", "60"});
  p.signal(SIGTERM);
  EXPECT_EQ(128 + SIGTERM, endOf(p));
}

TEST(ProcessKill, DestructorAndMoveNeverLeaveAChildBehind) {
  int pid = -1;
  {
    Process p = spawnOrFail({"sleep", "60"});
    pid = p.pid();
    ASSERT_TRUE(exists(pid));
  }
  EXPECT_FALSE(exists(pid)) << "killed and reaped, no zombie";

  Process first = spawnOrFail({"sleep", "60"});
  const int replaced = first.pid();
  first = spawnOrFail({"sleep", "60"});
  EXPECT_FALSE(exists(replaced)) << "assigning over a running child ends it";
  Process moved = std::move(first);
  EXPECT_FALSE(first.running());  // NOLINT: a moved-from owner holds nothing
  EXPECT_TRUE(moved.running());
}

TEST(ProcessForkCall, BodyValueBecomesTheExitCode) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int want;
  };
  const Case kCases[] = {
      {"value", [] { return 7; }, 7},
      {"low 8 bits", [] { return 0x1ff; }, 0xff},
      {"throws", []() -> int { throw std::runtime_error("x"); }, 1},
      // The copy leads a group of its own, so a group kill ends what it starts.
      {"own group", [] { return ::getpgid(0) == ::getpid() ? 0 : 9; }, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Process> p = Process::forkCall(c.body);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(c.want, endOf(*p));
  }
}

// Runs `script` with /bin/sh through the launch and returns its exit status,
// or the launch's stage code when it failed.
int launchShell(const std::string& script, std::vector<int> inherit = {},
                std::optional<SwitchUser> user = std::nullopt) {
  LaunchRequest req;
  req.exec_path = "/bin/sh";
  req.argv = {"sh", "-c", script};
  req.env = {"PATH=/usr/bin:/bin"};
  req.inherit_fds = std::move(inherit);
  req.user = std::move(user);
  Result<Process, LaunchError> out = Process::launch(req);
  if (!out.ok()) return out.error().stage;
  return out->wait(-1).valueOr(-1);
}

TEST(ProcessLaunch, ChildKeepsOnlyTheNamedDescriptors) {
  testing::TempDir dir;
  UniqueFd kept = openLogAppend(dir.file("kept")).valueOr(UniqueFd());
  UniqueFd dropped = openLogAppend(dir.file("dropped")).valueOr(UniqueFd());
  ASSERT_TRUE(kept.valid());
  ASSERT_TRUE(dropped.valid());
  std::string k = std::to_string(kept.get());
  std::string d = std::to_string(dropped.get());
  EXPECT_EQ(0, launchShell("[ -e /proc/self/fd/" + k + " ] && ! [ -e /proc/self/fd/" + d +
                               " ] && echo hello >&" + k,
                           {kept.get()}));
  EXPECT_EQ("hello\n", testing::readFile(dir.file("kept")));
  // The parent's copy is still close-on-exec.
  EXPECT_EQ(0, launchShell("! [ -e /proc/self/fd/" + k + " ]"));
}

TEST(ProcessLaunch, ChildStartsWithDefaultSignalDispositions) {
  ignoreSigpipe();
  // Bit 13 (SIGPIPE) of the ignored-signal mask must be clear in the child.
  EXPECT_EQ(0, launchShell("m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status); "
                           "[ $(( 0x$m & 0x1000 )) -eq 0 ]"));
}

TEST(ProcessLaunch, ReportsFailuresByStageAndExitStatuses) {
  LaunchRequest req;
  req.exec_path = "/nonexistent/zebServer";
  req.argv = {"zebServer"};
  Result<Process, LaunchError> out = Process::launch(req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(-3, out.error().stage);
  EXPECT_STREQ("execv", out.error().error.call);
  EXPECT_EQ(ENOENT, out.error().error.code);

  // More groups than the system allows: the switch fails in the child (-2).
  SwitchUser too_many{effectiveUid(), 0, std::vector<std::uint32_t>(70000, 0)};
  LaunchRequest sw;
  sw.exec_path = "/bin/true";
  sw.argv = {"true"};
  sw.user = too_many;
  Result<Process, LaunchError> bad = Process::launch(sw);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(-2, bad.error().stage);
  EXPECT_STREQ("setgroups", bad.error().error.call);

  // An inherited descriptor that is not open cannot be handed over (-3).
  LaunchRequest fd_req;
  fd_req.exec_path = "/bin/true";
  fd_req.argv = {"true"};
  fd_req.inherit_fds = {1000};
  Result<Process, LaunchError> no_fd = Process::launch(fd_req);
  ASSERT_FALSE(no_fd.ok());
  EXPECT_EQ(-3, no_fd.error().stage);
  EXPECT_STREQ("fcntl", no_fd.error().error.call);

  EXPECT_EQ(0, launchShell("exit 0"));
  EXPECT_EQ(255, launchShell("exit 255"));
  EXPECT_EQ(128 + 15, launchShell("kill -TERM $$"));
}

TEST(ProcessLaunch, SwitchesToTheUserBeforeExec) {
  if (!isEffectiveRoot()) GTEST_SKIP() << "needs root to switch users";
  SwitchUser nobody{65534, 65534, {65534}};
  EXPECT_EQ(0, launchShell("[ \"$(id -u)\" = 65534 ] && [ \"$(id -g)\" = 65534 ] && "
                           "[ \"$(id -G)\" = 65534 ]",
                           {}, nobody));
}

TEST(ProcessLaunch, FailedUserSwitchIsAPreparationFailure) {
  if (!isEffectiveRoot()) GTEST_SKIP() << "needs root to drop to an ordinary user first";
  // An ordinary user cannot take another user's identity: the launch,
  // made from a child that has dropped root, reports -2 and leaves nothing.
  Result<Process> outer = Process::forkCall([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 50;
    LaunchRequest req;
    req.exec_path = "/bin/true";
    req.argv = {"true"};
    req.user = SwitchUser{0, 0, {0}};
    Result<Process, LaunchError> out = Process::launch(req);
    if (out.ok()) return 51;
    if (out.error().stage != LaunchError::kPreparation) return 52;
    return std::string(out.error().error.call) == "setgroups" ? 0 : 53;
  });
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(0, endOf(*outer));
}

TEST(ProcessLaunch, AbandonedChildIsKilledAndReapedAtOnce) {
  LaunchRequest req;
  req.exec_path = "/bin/sleep";
  req.argv = {"sleep", "30"};
  Result<Process, LaunchError> out = Process::launch(req);
  ASSERT_TRUE(out.ok());
  const int pid = out->pid();
  EXPECT_EQ(kStillRunning, out->wait(0).valueOr(-1));
  auto t0 = Clock::now();
  { Process gone = std::move(out).value(); }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(exists(pid));
}

TEST(ProcessTerminal, ChildGetsAControllingTerminalToTalkTo) {
  Result<TerminalChild> t =
      Process::startOnTerminal({"/bin/sh", "-c",
                                "[ -t 0 ] && [ -t 1 ] && printf 'name? '; read n; echo \"hi $n\"; "
                                "echo \"$GREETING\"; pwd"},
                               {"GREETING=from-env"}, "/tmp");
  ASSERT_TRUE(t.ok()) << describe(t.error());
  EXPECT_TRUE(terminalCooked(t->terminal.get()));
  ASSERT_TRUE(writeAll(t->terminal.get(), "ann\n", 4).ok());
  std::string output;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (output.find("/tmp") == std::string::npos && Clock::now() < end) {
    auto ready = waitReadable({t->terminal.get()}, 1000);
    if (!ready.ok() || !(*ready)[0]) continue;
    char buf[256];
    Result<std::size_t> got = readSome(t->terminal.get(), buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
    output.append(buf, *got);
  }
  EXPECT_NE(std::string::npos, output.find("name? ")) << output;
  EXPECT_NE(std::string::npos, output.find("hi ann")) << output;
  EXPECT_NE(std::string::npos, output.find("from-env")) << output;
  EXPECT_EQ(0, endOf(t->process));

  Result<TerminalChild> missing = Process::startOnTerminal({"/nonexistent/prog"}, {}, "");
  ASSERT_TRUE(missing.ok()) << "exec fails in the child";
  EXPECT_EQ(127, endOf(missing->process));
}

// A stop signal caught by an outer StopSignals still counts for one made
// inside it later (the script run's, inside the worker session's), and the
// signals stay caught until the outermost one ends.
TEST(StopSignals, NestedObjectsShareTheOuterCatch) {
  struct sigaction before {};
  ASSERT_EQ(0, ::sigaction(SIGHUP, nullptr, &before));
  {
    StopSignals outer;
    ASSERT_EQ(0, ::kill(::getpid(), SIGTERM));
    EXPECT_EQ(SIGTERM, outer.received());
    {
      StopSignals inner;
      EXPECT_EQ(SIGTERM, inner.received());
    }
    // Still caught, not fatal.
    ASSERT_EQ(0, ::kill(::getpid(), SIGHUP));
    EXPECT_EQ(SIGHUP, outer.received());
  }
  struct sigaction after {};
  ASSERT_EQ(0, ::sigaction(SIGHUP, nullptr, &after));
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

// Step by step: SIGTERM first, SIGKILL once the grace has passed for one
// that ignores it, reaped; a spared child and all below it untouched.
TEST(DescendantEnder, EndsWhatIgnoresSigtermAfterTheGraceAndSparesTheRest) {
  testing::TempDir dir;
  const std::string ready = dir.path() + "/ready";
  Process stubborn = spawnOrFail(
      {"/bin/sh", "-c", "trap '' TERM; : > '" + ready + "'; while :; do sleep 0.05; done"});
  Process obedient = spawnOrFail({"/bin/sleep", "30"});
  Process spared = spawnOrFail({"/bin/sh", "-c", "sleep 30; :"});
  ASSERT_TRUE(within(5000, [&] {
    return !descendantsOf(spared.pid()).empty() && std::filesystem::exists(ready);
  }));
  const int spared_child = descendantsOf(spared.pid()).front();
  DescendantEnder ender(300);
  const auto began = Clock::now();
  int alive = ender.step({spared.pid()});
  EXPECT_GE(alive, 2);
  // Bounded: the grace, the SIGKILL and the reaping take well under 10 s.
  for (int i = 0; i < 1000 && alive > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    alive = ender.step({spared.pid()});
  }
  EXPECT_EQ(0, alive);
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(300));
  // Reaped by the ender: nothing is left for their objects to wait for
  // (and those forget them, so nothing is signalled later by mistake).
  EXPECT_FALSE(stubborn.wait(0).ok());
  EXPECT_FALSE(obedient.wait(0).ok());
  EXPECT_FALSE(ended(spared.pid()));
  EXPECT_FALSE(ended(spared_child));
  EXPECT_GE(ender.signalled(), 2);
}

}  // namespace
}  // namespace qx::platform
