// zebServer against hostile and unlucky clients and operators, as real
// processes on loopback: strict flags, logon modes that need root.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "platform/user.h"
#include "testing/server_harness.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using testing::ServerProcess;
using testing::TempDir;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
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
