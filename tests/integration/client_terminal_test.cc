// zebbuild on a real pseudo-terminal: what it shows there that it keeps to
// its log when its output goes elsewhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/client_harness.h"
#include "testing/pty_process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qx::testing::builtProgram;
using qx::testing::PtyProcess;
using qx::testing::readFile;
using qx::testing::TempDir;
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
  void SetUp() override {
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::create_directory(client_);
    fs::create_directory(server_dir_);
    fs::permissions(server_dir_, fs::perms::all | fs::perms::sticky_bit);
  }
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

}  // namespace
