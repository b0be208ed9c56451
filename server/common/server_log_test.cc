// The server log: line format, the null format, where Error's text goes in
// and out of verbose mode, texts never used as formats again, and the
// inherited log descriptor.

#include "server/common/server_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

class ServerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = platform::openLogAppend(path()).valueOr(platform::UniqueFd());
    ASSERT_TRUE(log_.valid());
    setServerLogFd(log_.get());
    setServerVerbose(false);
  }
  void TearDown() override {
    setServerLogFd(-1);
    setServerVerbose(false);
  }
  std::string path() const { return dir_.file("zebServer.log"); }
  std::string log() const { return testing::readFile(path()); }

  testing::TempDir dir_;
  platform::UniqueFd log_;
};

TEST_F(ServerLog, LinesAreTimeStampBlankText) {
  _talk("job %d of %s\n", 3, "ann");
  _talk(nullptr);
  _talk("second");
  EXPECT_TRUE(std::regex_match(
      log(), std::regex("\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d job 3 of ann\n"
                        "\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d second")))
      << log();
}

TEST_F(ServerLog, ErrorGoesToStandardErrorUnlessVerbose) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Error("%s", "100%s done %d\n");  // a text with conversions stays a text
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("100%s done %d\n", err);
  EXPECT_EQ("", out);
  EXPECT_NE(std::string::npos, log().find(" 100%s done %d\n"));

  setServerVerbose(true);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Error("verbose %d\n", 7);
  err = ::testing::internal::GetCapturedStderr();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("", err);
  EXPECT_TRUE(std::regex_match(out, std::regex("\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d verbose 7\n")))
      << out;
  EXPECT_NE(std::string::npos, log().find(" verbose 7\n"));
}

TEST_F(ServerLog, LongTextsAreCutAtTheErrorBuffer) {
  ::testing::internal::CaptureStderr();
  Error("%s", std::string(50000, 'x').c_str());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(39999u, err.size());
}

TEST_F(ServerLog, AdoptsOnlyAnOpenInheritedDescriptorAndDropsTheVariable) {
  setServerLogFd(-1);
  for (const char* bad : {"abc", "2", "12x", "60000"}) {
    SCOPED_TRACE(bad);
    platform::setEnv(kServerLogFdEnv, bad);
    adoptInheritedServerLog();
    EXPECT_EQ(-1, serverLogFd());
    EXPECT_FALSE(platform::getEnv(kServerLogFdEnv).has_value());
  }
  platform::setEnv(kServerLogFdEnv, std::to_string(log_.get()).c_str());
  adoptInheritedServerLog();
  EXPECT_EQ(log_.get(), serverLogFd());
  EXPECT_FALSE(platform::getEnv(kServerLogFdEnv).has_value());
  _talk("through the descriptor");
  EXPECT_NE(std::string::npos, log().find("through the descriptor"));
}

// Lines about connections name the peer; beyond ten in a second they are
// counted, and the count goes out in one line once the second is over.
TEST_F(ServerLog, PeerErrorsAreLimitedToTenASecondThenCounted) {
  // Nothing else in this program writes these lines: the first opens the
  // window.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 25; ++i) peerError("192.0.2.7", "bad frame %d\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string text = log();
  std::size_t lines = 0;
  for (std::size_t at = text.find("Client 192.0.2.7: bad frame %d\n"); at != std::string::npos;
       at = text.find("Client 192.0.2.7: bad frame %d\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(static_cast<std::size_t>(kPeerErrorsPerSecond), lines) << text;
  EXPECT_EQ(std::string::npos, text.find("left out"));
  EXPECT_FALSE(flushPeerErrors(platform::monotonicMillis()));
  EXPECT_TRUE(flushPeerErrors(platform::monotonicMillis() + 3000));
  EXPECT_NE(std::string::npos, log().find(" 15 more lines about refused or failed connections "
                                          "were left out"))
      << log();
}

}  // namespace
}  // namespace qx
