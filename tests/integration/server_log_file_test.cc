// Where a real zebServer writes its log: the file ZEB_SERVER_LOG names, for
// the dispatcher and its workers, and the files it refuses to start with
// because another user could have put them there.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "platform/fs.h"
#include "platform/user.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "testing/server_harness.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using testing::ServerProcess;
using testing::TempDir;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string readyLine(int port) {
  return "Ready to serve build clients on port: " + std::to_string(port);
}

// Each case prepares a log path the server must refuse. The server must then exit with status 1,
// name the path and the reason in its output, never print the banner, and leave the file the link
// points at untouched.
TEST(ServerLogFile, RefusedLogEndsTheStartBeforeTheBanner) {
  struct Case {
    const char* name;
    const char* named;  // through ZEB_SERVER_LOG, in another directory; null:
                        // zebServer.log in the working directory
    std::function<bool(const std::string& log, const std::string& target)> make;
    const char* why;
  };
  const Case cases[] = {
      {"symbolic link", "server.log",
       [](const std::string& log, const std::string& target) {
         std::filesystem::create_symlink(target, log);
         return true;
       },
       "it is a symbolic link"},
      {"symbolic link in the working directory", nullptr,
       [](const std::string& log, const std::string& target) {
         std::filesystem::create_symlink(target, log);
         return true;
       },
       "it is a symbolic link"},
      {"directory", "server.log",
       [](const std::string& log, const std::string&) {
         return std::filesystem::create_directory(log);
       },
       "it is not a regular file"},
      {"another user's file", "server.log",
       [](const std::string& log, const std::string&) {
         // Giving the file to id 65534 needs root, so without root this case is skipped.
         if (!platform::isEffectiveRoot()) return false;
         testing::writeFile(log, "");
         platform::Result<int> rc = platform::runShell("chown 65534 '" + log + "'");
         return rc.ok() && *rc == 0;
       },
       "it is owned by another user than the server's"},
      {"named file in a missing directory", "missing/server.log",
       [](const std::string&, const std::string&) { return true; }, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    TempDir other;
    // The target holds "keep\n", so a server that followed the symbolic link and wrote through it
    // would show up in the check on the target's contents after the run.
    const std::string target = other.file("precious");
    testing::writeFile(target, "keep\n");
    // Named cases put the log in the other directory and pass it through ZEB_SERVER_LOG. The null
    // case uses zebServer.log in the working directory, and no variable is set.
    const std::string log = c.named ? other.file(c.named) : work.file("zebServer.log");
    if (!c.make(log, target)) {
      std::printf("skipped (needs root): %s\n", c.name);
      continue;
    }
    const int port = testing::freeLoopbackPort();
    ASSERT_GT(port, 0);
    std::vector<std::string> env;
    if (c.named) env.push_back(std::string("ZEB_SERVER_LOG=") + log);
    ServerProcess server;
    ASSERT_TRUE(server.start(work.path(), {"-p", std::to_string(port), "-localHost"}, env));
    EXPECT_EQ(1, server.waitExit(10000));
    const std::string out = server.output();
    EXPECT_TRUE(contains(out, "cannot use the log file " + log + ": " + c.why)) << out;
    EXPECT_FALSE(contains(out, readyLine(port))) << out;
    EXPECT_EQ("keep\n", testing::readFile(target));
    // When a named log is refused, the server must not fall back to zebServer.log in the working
    // directory.
    if (c.named) {
      EXPECT_FALSE(std::filesystem::exists(work.file("zebServer.log")));
    }
  }
}

// Both the dispatcher's banner and a worker's error line must reach the file that ZEB_SERVER_LOG
// names, and nothing may be written to the working directory.
TEST(ServerLogFile, DispatcherAndWorkersWriteWhereZebServerLogSays) {
  TempDir work;
  TempDir logs;
  const std::string log = logs.file("zebServer.log");
  const int port = testing::freeLoopbackPort();
  ASSERT_GT(port, 0);
  ServerProcess server;
  ASSERT_TRUE(server.start(work.path(), {"-p", std::to_string(port), "-localHost"},
                           {"ZEB_SERVER_LOG=" + log}));
  // The banner is looked for in the named file, not in the process output. With port 5010, for
  // example, the line sought is "Ready to serve build clients on port: 5010".
  ASSERT_TRUE(testing::waitFor([&] { return contains(testing::readFile(log), readyLine(port)); },
                               10000))
      << server.output();

  testing::BuildOutcome ok = testing::runBuildOn(port, "true");
  EXPECT_TRUE(ok.got_result) << ok.error;
  // The script "true" exits with 0, which the build reports as a success value of 1.
  EXPECT_EQ(1, ok.success);

  // A client that leaves after the opening packet: its worker reports the
  // broken connection through the descriptor it inherited.
  int sock = testing::connectLoopback(port);
  ASSERT_GE(sock, 0);
  testing::sendOpening(sock, COMM_TYPE_START);
  CloseSocket(sock);
  // The expected text comes from msgGet, so the check follows the message catalogue rather than a
  // copied string.
  const std::string broken = msgGet(msg::kJobConnBroken);
  EXPECT_TRUE(testing::waitFor([&] { return contains(testing::readFile(log), broken); }, 10000))
      << testing::readFile(log);

  EXPECT_FALSE(std::filesystem::exists(work.file("zebServer.log")))
      << "nothing goes to the working directory";
}

}  // namespace
}  // namespace qx
