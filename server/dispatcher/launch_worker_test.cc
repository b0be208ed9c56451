// Worker launch: the argument vector and environment a worker gets. The
// launch itself (descriptors, user switch, failures, reaping) is tested with
// the process owner in platform/.

#include "server/dispatcher/launch_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/auth_packet.h"
#include "server/common/client_address.h"
#include "server/common/server_log.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using Args = std::vector<std::string>;

// True when some entry equals `entry` exactly, name and value together.
bool hasEntry(const std::vector<std::string>& env, const std::string& entry) {
  for (const std::string& e : env)
    if (e == entry) return true;
  return false;
}

// Counts the entries that start with `prefix`; given a name plus '=', it counts the copies of one
// variable.
int countPrefix(const std::vector<std::string>& env, const std::string& prefix) {
  int n = 0;
  for (const std::string& e : env)
    if (e.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// SCOPED_TRACE tags each failure with the input name of its case.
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
    // The domain starts non-empty, so the cases expecting an empty domain show that the call
    // overwrites it.
    std::string domain = "stale", user;
    splitDomainUser(c.name, &domain, &user);
    EXPECT_EQ(c.domain, domain);
    EXPECT_EQ(c.user, user);
  }
}

TEST(WorkerLaunch, ArgumentVectorsAndTrillValues) {
  LaunchContext open;
  // In mode 0 with no user logged on, only the socket flag and its descriptor follow the program.
  EXPECT_EQ((Args{"/x/zebServer", "+H", "7"}), workerArguments("/x/zebServer", 7, open, 0));

  LaunchContext user;
  user.logged_on = true;
  user.user = "ann lee";  // separate arguments: blanks survive
  EXPECT_EQ((Args{"/x/zebServer", "+H", "9", "+U", "ann lee", "-a", "1"}),
            workerArguments("/x/zebServer", 9, user, 1));

  // The last argument is the URL; left empty, it adds no +QR pair.
  AuthPacket auth("ann", "pw", "DB", "tu", "secret", "");
  user.trill = trillFromRequest(auth);
  ASSERT_TRUE(user.trill);
  // Mode 2 passes through as "-a 2", and the TRILL pairs follow the user flags.
  Args no_url = workerArguments("/x/zebServer", 9, user, 2);
  EXPECT_EQ((Args{"/x/zebServer", "+H", "9", "+U", "ann lee", "-a", "2", "+QDB", "DB", "+QU", "tu"}),
            no_url);

  user.trill->web_url = "http://w";
  // With a URL present, "+QR" and the URL are the last two arguments.
  Args with_url = workerArguments("/x/zebServer", 9, user, 1);
  EXPECT_EQ("+QR", with_url[with_url.size() - 2]);
  EXPECT_EQ("http://w", with_url.back());
  // The TRILL password must appear in no argument, not even inside another one.
  for (const std::string& a : with_url) EXPECT_EQ(std::string::npos, a.find("secret"));
}

TEST(WorkerLaunch, TrillValuesOnlyWithDatabaseSetAndUserAndCutToTheirFields) {
  // A request without the TRILL user, then one without the database set, gives no TrillInfo.
  EXPECT_FALSE(trillFromRequest(AuthPacket("a", "b", "DB", nullptr, "p", "u")));
  EXPECT_FALSE(trillFromRequest(AuthPacket("a", "b", nullptr, "tu", "p", "u")));
  // A 70-character set and a 300-character URL exceed the 64 and 256 limits; the null password
  // becomes empty.
  std::optional<TrillInfo> t =
      trillFromRequest(AuthPacket("a", "b", std::string(70, 'd').c_str(), "tu", nullptr,
                                  std::string(300, 'u').c_str()));
  ASSERT_TRUE(t);
  EXPECT_EQ(64u, t->dbset.size());
  EXPECT_EQ("", t->password);
  EXPECT_EQ(256u, t->web_url.size());
}

TEST(WorkerLaunch, LoggedOnUserGetsALoginEnvironmentWithThePasswordAndLog) {
  LaunchContext ctx;
  ctx.logged_on = true;
  ctx.account.name = "ann";
  ctx.account.home = "/home/ann";
  ctx.account.shell = "/bin/bash";
  // Aggregate order: database set, TRILL user, password, URL.
  ctx.trill = TrillInfo{"DB", "tu", "s3cret", ""};
  // The base mixes variables that must go (the server's own login values, OLDPWD, SSH_AUTH_SOCK)
  // with locale and server settings that must stay, and with stale log, password and address
  // variables that must be replaced.
  const std::vector<std::string> base{
      "HOME=/root", "USER=root", "PATH=/root/bin:/usr/sbin:/bin", "OLDPWD=/root/secret",
      "SSH_AUTH_SOCK=/tmp/agent", "LANG=de_DE.UTF-8", "LC_TIME=C", "TZ=Europe/Berlin",
      "ZEB_TRACE=*", "ZEB_MAX_TIME_LIMIT=5", "NLSPATH=/x/%N", "QX_MSG_NOFLOW=1",
      std::string(kServerLogFdEnv) + "=99", std::string(kTrillPasswordEnv) + "=stale",
      std::string(kClientAddressEnv) + "=192.0.2.99"};
  ctx.remote_host = "198.51.100.23";
  ctx.address_from_proxy = true;
  // Log descriptor 5 replaces the stale 99.
  std::vector<std::string> env = workerEnvironment(base, ctx, 5);
  // Both sides are sorted because only the set of entries is specified, not their order.
  std::sort(env.begin(), env.end());
  // A login's variables, the locale, and the server's settings for the
  // worker (which keeps them out of the build); nothing else of the server.
  std::vector<std::string> expected{
      "HOME=/home/ann", "USER=ann", "LOGNAME=ann", "SHELL=/bin/bash", "PATH=" + loginPath(),
      "LANG=de_DE.UTF-8", "LC_TIME=C", "TZ=Europe/Berlin", "ZEB_TRACE=*",
      "ZEB_MAX_TIME_LIMIT=5", "NLSPATH=/x/%N", "QX_MSG_NOFLOW=1",
      std::string(kServerLogFdEnv) + "=5", std::string(kTrillPasswordEnv) + "=s3cret",
      // The address a balancer's PROXY header named, for the build line.
      std::string(kClientAddressEnv) + "=198.51.100.23"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, env);

  // Mode 0: the server's own environment, without stale carriers.
  LaunchContext open;
  // Without a user, TRILL values or a proxied address, and with log fd -1, the three carrier
  // variables are removed and not set again.
  std::vector<std::string> env0 = workerEnvironment(base, open, -1);
  EXPECT_TRUE(hasEntry(env0, "HOME=/root"));
  // Apart from those three, everything of the server's environment stays in mode 0, even OLDPWD.
  EXPECT_TRUE(hasEntry(env0, "OLDPWD=/root/secret"));
  EXPECT_EQ(0, countPrefix(env0, std::string(kServerLogFdEnv) + "="));
  EXPECT_EQ(0, countPrefix(env0, std::string(kTrillPasswordEnv) + "="));
  EXPECT_EQ(0, countPrefix(env0, std::string(kClientAddressEnv) + "="));
}

TEST(WorkerLaunch, LoginPathAndShellsComeFromTheSystemFiles) {
  testing::TempDir dir;
  struct PathCase {
    const char* name;
    const char* login_defs;  // nullptr: no file
    const char* path;
  };
  // ENV_SUPATH is ignored in favour of ENV_PATH and trailing blanks are trimmed; neither a
  // commented-out line nor ENV_PATHX counts, so the last case falls back to the default.
  const PathCase paths[] = {
      {"no file", nullptr, "/usr/local/bin:/usr/bin:/bin"},
      {"with prefix", "# c\nENV_SUPATH\tPATH=/sbin\nENV_PATH\tPATH=/opt/b:/bin\n", "/opt/b:/bin"},
      {"without prefix", "ENV_PATH  /usr/bin:/bin  \n", "/usr/bin:/bin"},
      {"commented out", "#ENV_PATH PATH=/evil\nENV_PATHX /no\n", "/usr/local/bin:/usr/bin:/bin"},
  };
  for (const PathCase& c : paths) {
    SCOPED_TRACE(c.name);
    // Each case gets a file name of its own, so the file of the no-file case is never written.
    const std::string file = dir.file(std::string("defs_") + c.name);
    if (c.login_defs != nullptr) testing::writeFile(file, c.login_defs);
    EXPECT_EQ(c.path, loginPath(file));
  }

  const std::string shells = dir.file("shells");
  // The file holds a comment, a blank line, trailing blanks after bash and a commented-out
  // nologin.
  testing::writeFile(shells, "# /etc/shells\n/bin/sh\n\n/usr/bin/bash  \n#/usr/sbin/nologin\n");
  struct ShellCase {
    const char* shell;
    bool listed;
  };
  // /bin/s and /bin/sh2 show that a shell must match a whole line, not a prefix; the empty shell
  // is not listed despite the blank line.
  const ShellCase cases[] = {{"/bin/sh", true},          {"/usr/bin/bash", true},
                             {"/usr/sbin/nologin", false}, {"/bin/s", false},
                             {"/bin/sh2", false},          {"", false}};
  for (const ShellCase& c : cases) {
    SCOPED_TRACE(c.shell);
    EXPECT_EQ(c.listed, shellListed(c.shell, shells));
  }
  // A missing shells file lists no shell at all.
  EXPECT_FALSE(shellListed("/bin/sh", dir.file("no-such-file")));
}

}  // namespace
}  // namespace qx
