// The command-line scanner in process: what it stores and which mode it
// selects. (Messages and exit statuses are checked on the real program in
// the integration tests.)

#include "server/common/server_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "server/common/server_log.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

// Each test starts and ends with the settings reset and verbosity off, so no stored value or log
// descriptor carries over from one test to the next.
class CmdLine : public ::testing::Test {
 protected:
  void SetUp() override {
    resetServerSettings();
    setServerVerbose(false);
    // Errors go to the log in the current directory: keep them in a temp dir
    // through a descriptor.
    log_ = platform::openLogAppend(dir_.file("zebServer.log")).valueOr(platform::UniqueFd());
    setServerLogFd(log_.get());
  }
  void TearDown() override {
    // The log descriptor is detached before the fixture's members are destroyed, so the settings
    // never keep a descriptor that `log_` is about to close.
    setServerLogFd(-1);
    setServerVerbose(false);
    resetServerSettings();
  }
  // The program name is prepended as argv[0]. The pointers point into `args`, a by-value local
  // that outlives the call, and argc comes from the vector's size.
  int parse(std::vector<std::string> args) {
    args.insert(args.begin(), "zebServer");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return processCmdLine(static_cast<int>(argv.size()), argv.data());
  }
  testing::TempDir dir_;
  platform::UniqueFd log_;
};

TEST_F(CmdLine, StoresDispatcherSettings) {
  // A run with a port and no worker flags returns 0 and leaves `worker_socket` at -1.
  ASSERT_EQ(0, parse({"-p", "5010", "-w", "4", "-a", "1", "-ro", "1", "-localHost"}));
  const ServerSettings& s = serverSettings();
  EXPECT_EQ("5010", s.port);
  EXPECT_EQ(4, s.concurrency);
  EXPECT_EQ(1, s.auth_mode);
  EXPECT_EQ(1, s.roaming_profile);
  EXPECT_TRUE(s.local_host_only);
  EXPECT_FALSE(s.verbose);
  EXPECT_EQ(-1, s.worker_socket);
}

TEST_F(CmdLine, NumbersOutsideTheStrictFlagsFollowAtoi) {
  // Only -a, -p and -w are checked strictly. -ro keeps the leading digits of "1x" and stores 1.
  ASSERT_EQ(0, parse({"-p", "5010", "-ro", "1x"}));
  EXPECT_EQ(1, serverSettings().roaming_profile);
}

// -a, -p and -w take only a decimal number in their range; anything else is
// a bad value (message 35 and the usage), never a silent 0.
TEST_F(CmdLine, StrictFlagsTakeOnlyDecimalNumbersInRange) {
  struct Case {
    std::vector<std::string> args;
    int want;
  };
  // The wanted result is 0 for the dispatcher, 1 for a bad command line and 2 for worker mode.
  // Each limit is tried at its edges: 1 and 65535 pass for -p, and 1 and 64 pass for -w.
  const Case cases[] = {
      {{"-p", "1", "-a", "0", "-w", "1"}, 0},
      {{"-p", "65535", "-a", "2", "-w", "64"}, 0},
      {{"-p", "5010", "-a", "yes"}, 1},
      {{"-p", "5010", "-a", "3"}, 1},
      {{"-p", "5010", "-a", ""}, 1},
      {{"-p", "5010", "-a", " 1"}, 1},
      {{"-p", "99999"}, 1},
      {{"-p", "0"}, 1},
      {{"-p", "http"}, 1},
      {{"-p", "50x"}, 1},
      {{"-p", "5010", "-w", "0"}, 1},
      {{"-p", "5010", "-w", "65"}, 1},
      {{"-p", "5010", "-w", "12abc"}, 1},
      {{"-p", "5010", "-w", "99999999999999999999"}, 1},
      // Worker mode still wins.
      {{"+H", "3", "-a", "yes"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each case starts from fresh settings, so a port stored by one case cannot rescue a later
    // case that gives none.
    resetServerSettings();
    EXPECT_EQ(c.want, parse(c.args));
  }
}

TEST_F(CmdLine, VerbosityStopsAtThree) {
  ::testing::internal::CaptureStdout();
  // Five -V flags still store verbosity 3. The captured output shows that, once verbose, the
  // scanner echoes the verbosity, port and authority it chose.
  ASSERT_EQ(0, parse({"-V", "-V", "-V", "-V", "-V", "-p", "1"}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(3, serverSettings().verbosity);
  EXPECT_TRUE(serverSettings().verbose);
  EXPECT_TRUE(serverVerbose());
  EXPECT_EQ("verbosity = '3'\nserverPort = '1'\nauthority  = '0'\n", out);
}

TEST_F(CmdLine, WorkerModeKeepsItsValues) {
  // Once +H is given, the return is 2 and every + value is stored, including a user name with a
  // space and a URL.
  ASSERT_EQ(2, parse({"+H", "384", "+U", "ann lee", "-a", "1", "+QDB", "DB", "+QU", "tu", "+QR",
                      "http://w"}));
  const ServerSettings& s = serverSettings();
  EXPECT_EQ(384, s.worker_socket);
  EXPECT_EQ("ann lee", s.worker_user);
  EXPECT_EQ("DB", s.trill_dbset);
  EXPECT_EQ("tu", s.trill_user);
  EXPECT_EQ("http://w", s.trill_web_url);
  EXPECT_TRUE(s.trill);
}

TEST_F(CmdLine, SelectsTheMode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want;
  };
  // The order of flags matters. An unknown flag after +H still gives worker mode, but one before
  // +H gives 1.
  const Case cases[] = {
      {"port only", {"-p", "5010"}, 0},
      {"no port", {"-a", "1"}, 1},
      {"value missing", {"-p"}, 1},
      {"flag as value", {"-p", "5010", "-a", "-w", "2"}, 1},
      {"unknown flag", {"-p", "5010", "-x"}, 1},
      {"case matters", {"-P", "5010"}, 1},
      {"worker despite errors", {"+H", "384", "-x"}, 2},
      {"worker, value error after", {"+H", "3", "+U", "-a"}, 2},
      {"unknown flag before +H", {"-x", "+H", "3"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetServerSettings();
    EXPECT_EQ(c.want, parse(c.args));
  }
}

}  // namespace
}  // namespace qx
