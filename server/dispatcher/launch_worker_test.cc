// Worker launch: the argument vector and environment a worker gets, and the
// platform launch with real child processes (inherited descriptors only, the
// user switch, failures reported through the pipe, exit statuses, reaping).

#include "server/dispatcher/launch_worker.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/launch.h"
#include "platform/socket.h"
#include "platform/user.h"
#include "protocol/auth_packet.h"
#include "server/common/server_log.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using Args = std::vector<std::string>;

bool hasEntry(const std::vector<std::string>& env, const std::string& entry) {
  for (const std::string& e : env)
    if (e == entry) return true;
  return false;
}

int countPrefix(const std::vector<std::string>& env, const std::string& prefix) {
  int n = 0;
  for (const std::string& e : env)
    if (e.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

TEST(WorkerLaunch, SplitsDomainFromUser) {
  struct Case {
    std::string name, domain, user;
  };
  const Case cases[] = {
      {"LAB\\ann", "LAB", "ann"},
      {"ann", "", "ann"},
      {"\\ann", "", "\\ann"},          // a leading backslash is no domain
      {"A\\B\\ann", "A", "B\\ann"},    // only the first backslash splits
      {"LAB\\", "LAB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string domain = "stale", user;
    splitDomainUser(c.name, &domain, &user);
    EXPECT_EQ(c.domain, domain);
    EXPECT_EQ(c.user, user);
  }
}

TEST(WorkerLaunch, ArgumentVectorsAndTrillValues) {
  LaunchContext open;
  EXPECT_EQ((Args{"/x/zebServer", "+H", "7"}), workerArguments("/x/zebServer", 7, open, 0));

  LaunchContext user;
  user.logged_on = true;
  user.user = "ann lee";  // separate arguments: blanks survive
  EXPECT_EQ((Args{"/x/zebServer", "+H", "9", "+U", "ann lee", "-a", "1"}),
            workerArguments("/x/zebServer", 9, user, 1));

  AuthPacket auth("ann", "pw", "DB", "tu", "secret", "");
  user.trill = trillFromRequest(auth);
  ASSERT_TRUE(user.trill);
  Args no_url = workerArguments("/x/zebServer", 9, user, 2);
  EXPECT_EQ((Args{"/x/zebServer", "+H", "9", "+U", "ann lee", "-a", "2", "+QDB", "DB", "+QU", "tu"}),
            no_url);

  user.trill->web_url = "http://w";
  Args with_url = workerArguments("/x/zebServer", 9, user, 1);
  EXPECT_EQ("+QR", with_url[with_url.size() - 2]);
  EXPECT_EQ("http://w", with_url.back());
  for (const std::string& a : with_url) EXPECT_EQ(std::string::npos, a.find("secret"));
}

TEST(WorkerLaunch, TrillValuesOnlyWithDatabaseSetAndUserAndCutToTheirFields) {
  EXPECT_FALSE(trillFromRequest(AuthPacket("a", "b", "DB", nullptr, "p", "u")));
  EXPECT_FALSE(trillFromRequest(AuthPacket("a", "b", nullptr, "tu", "p", "u")));
  std::optional<TrillInfo> t =
      trillFromRequest(AuthPacket("a", "b", std::string(70, 'd').c_str(), "tu", nullptr,
                                  std::string(300, 'u').c_str()));
  ASSERT_TRUE(t);
  EXPECT_EQ(64u, t->dbset.size());
  EXPECT_EQ("", t->password);
  EXPECT_EQ(256u, t->web_url.size());
}

TEST(WorkerLaunch, EnvironmentNamesTheUserAndCarriesThePasswordAndLog) {
  LaunchContext ctx;
  ctx.logged_on = true;
  ctx.account.name = "ann";
  ctx.account.home = "/home/ann";
  ctx.account.shell = "/bin/bash";
  ctx.trill = TrillInfo{"DB", "tu", "s3cret", ""};
  std::vector<std::string> base{"HOME=/root", "USER=root", "PATH=/bin",
                                std::string(kServerLogFdEnv) + "=99",
                                std::string(kTrillPasswordEnv) + "=stale"};
  std::vector<std::string> env = workerEnvironment(base, ctx, 5);
  EXPECT_TRUE(hasEntry(env, "HOME=/home/ann"));
  EXPECT_TRUE(hasEntry(env, "USER=ann"));
  EXPECT_TRUE(hasEntry(env, "LOGNAME=ann"));
  EXPECT_TRUE(hasEntry(env, "SHELL=/bin/bash"));
  EXPECT_TRUE(hasEntry(env, "PATH=/bin"));
  EXPECT_EQ(1, countPrefix(env, "HOME="));
  EXPECT_TRUE(hasEntry(env, std::string(kServerLogFdEnv) + "=5"));
  EXPECT_EQ(1, countPrefix(env, std::string(kServerLogFdEnv) + "="));
  EXPECT_TRUE(hasEntry(env, std::string(kTrillPasswordEnv) + "=s3cret"));
  EXPECT_EQ(1, countPrefix(env, std::string(kTrillPasswordEnv) + "="));

  // Mode 0: the server's own environment, without stale carriers.
  LaunchContext open;
  std::vector<std::string> env0 = workerEnvironment(base, open, -1);
  EXPECT_TRUE(hasEntry(env0, "HOME=/root"));
  EXPECT_EQ(0, countPrefix(env0, std::string(kServerLogFdEnv) + "="));
  EXPECT_EQ(0, countPrefix(env0, std::string(kTrillPasswordEnv) + "="));
}

// Runs `script` with /bin/sh through the launch layer and returns its exit
// status (or the negative launch result).
int runShell(const std::string& script, std::vector<int> inherit = {},
             std::optional<platform::SwitchUser> user = std::nullopt) {
  platform::LaunchRequest req;
  req.exec_path = "/bin/sh";
  req.argv = {"sh", "-c", script};
  req.env = {"PATH=/usr/bin:/bin"};
  req.inherit_fds = std::move(inherit);
  req.user = std::move(user);
  platform::LaunchOutcome out = platform::launchProcess(req);
  if (out.result != 1) return out.result;
  return out.process.wait();
}

TEST(PlatformLaunch, ChildKeepsOnlyTheNamedDescriptors) {
  testing::TempDir dir;
  platform::UniqueFd kept = platform::openLogAppend(dir.file("kept").c_str());
  platform::UniqueFd dropped = platform::openLogAppend(dir.file("dropped").c_str());
  ASSERT_TRUE(kept.valid());
  ASSERT_TRUE(dropped.valid());
  std::string k = std::to_string(kept.get());
  std::string d = std::to_string(dropped.get());
  EXPECT_EQ(0, runShell("[ -e /proc/self/fd/" + k + " ] && ! [ -e /proc/self/fd/" + d +
                            " ] && echo hello >&" + k,
                        {kept.get()}));
  EXPECT_EQ("hello\n", testing::readFile(dir.file("kept")));
  // The parent's copy is still close-on-exec.
  EXPECT_EQ(0, runShell("! [ -e /proc/self/fd/" + k + " ]"));
}

TEST(PlatformLaunch, ChildStartsWithDefaultSignalDispositions) {
  platform::ignoreSigpipe();
  // Bit 13 (SIGPIPE) of the ignored-signal mask must be clear in the child.
  EXPECT_EQ(0, runShell("m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status); "
                        "[ $(( 0x$m & 0x1000 )) -eq 0 ]"));
}

TEST(PlatformLaunch, ReportsFailuresAndExitStatuses) {
  platform::LaunchRequest req;
  req.exec_path = "/nonexistent/zebServer";
  req.argv = {"zebServer"};
  platform::LaunchOutcome out = platform::launchProcess(req);
  EXPECT_EQ(-3, out.result);
  EXPECT_EQ("execv", out.failed_call);
  EXPECT_EQ(2, out.error_code);  // ENOENT
  EXPECT_FALSE(out.process.valid());

  // More groups than the system allows: the switch fails in the child (-2).
  platform::SwitchUser too_many{platform::effectiveUid(), 0, std::vector<std::uint32_t>(70000, 0)};
  platform::LaunchRequest sw;
  sw.exec_path = "/bin/true";
  sw.argv = {"true"};
  sw.user = too_many;
  platform::LaunchOutcome bad = platform::launchProcess(sw);
  EXPECT_EQ(-2, bad.result);
  EXPECT_EQ("setgroups", bad.failed_call);

  EXPECT_EQ(0, runShell("exit 0"));
  EXPECT_EQ(255, runShell("exit 255"));
  EXPECT_EQ(128 + 15, runShell("kill -TERM $$"));
}

TEST(PlatformLaunch, SwitchesToTheUserBeforeExec) {
  if (!platform::isEffectiveRoot()) GTEST_SKIP() << "needs root to switch users";
  platform::SwitchUser nobody{65534, 65534, {65534}};
  EXPECT_EQ(0, runShell("[ \"$(id -u)\" = 65534 ] && [ \"$(id -g)\" = 65534 ] && "
                        "[ \"$(id -G)\" = 65534 ]",
                        {}, nobody));
}

TEST(PlatformLaunch, EndedChildIsSeenAtOnceAndAbandonedOneIsKilledAndReaped) {
  platform::LaunchRequest req;
  req.exec_path = "/bin/sleep";
  req.argv = {"sleep", "30"};
  platform::LaunchOutcome out = platform::launchProcess(req);
  ASSERT_EQ(1, out.result);
  int pid = out.process.pid();
  EXPECT_EQ(platform::kStillRunning, out.process.tryReap());
  { platform::Process gone = std::move(out.process); }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  req.exec_path = "/bin/true";
  req.argv = {"true"};
  platform::LaunchOutcome quick = platform::launchProcess(req);
  ASSERT_EQ(1, quick.result);
  ASSERT_GE(quick.process.waitFd(), 0);
  std::vector<bool> ready;
  // The pidfd wakes the waiter when the child ends.
  EXPECT_EQ(1, platform::waitForEvents({-1, quick.process.waitFd()}, 5000, &ready));
  EXPECT_TRUE(ready[1]);
  EXPECT_EQ(0, quick.process.tryReap());
}

}  // namespace
}  // namespace qx
