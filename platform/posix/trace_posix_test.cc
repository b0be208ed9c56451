// The trace facility against real peers: a collector listening on loopback
// and several processes appending to one trace file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/trace.h"
#include "platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using platform::UniqueFd;

constexpr char kKdubld[] = "\\int\\connectors\\src\\kdubld";
// Every trace file these tests create must start with this text; its 36 characters are skipped
// before the lines are parsed.
constexpr char kHeader[] = "ZEB TRACE - SIZE 00000000 REWOUND=N\n";

// Cleared before and after each test so settings from the surrounding environment or an earlier
// test do not leak in.
const char* const kTraceVars[] = {
    "ZEB_TRACE",      "ZEB_TRACEFILE",   "ZEB_TRACEATTEMPTS",
    "ZEB_TRACESIZE",  "ZEB_TRACE_TIMER", "ZEB_TRACEOPTS",
    "ZEB_TRACEQUICK", "ZEB_TRACEPEEK",   "ZEB_TRACECHECKPOINTERS",
};

// Points tracing of everything at a file in the test's temporary directory; the tests judge from
// that file's existence whether lines went there.
class TracePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kTraceVars) ::unsetenv(v);
    ::setenv("ZEB_TRACE", "*", 1);
    ::setenv("ZEB_TRACEFILE", file().c_str(), 1);
    traceResetForTest();
  }
  void TearDown() override {
    for (const char* v : kTraceVars) ::unsetenv(v);
    traceResetForTest();
  }
  std::string file() const { return dir_.file("zebtrace"); }

  testing::TempDir dir_;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
struct Listener {
  // Port 0 lets the system pick a free port, which getsockname then reads back; on any failure fd
  // is left invalid, and each test asserts on that.
  Listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      fd.reset();
      return;
    }
    port = ntohs(a.sin_port);
  }
  UniqueFd accept(int timeout_ms) {
    pollfd p{fd.get(), POLLIN, 0};
    // Returns an invalid descriptor if no connection is pending within timeout_ms.
    if (::poll(&p, 1, timeout_ms) != 1) return UniqueFd();
    return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  UniqueFd fd;
  int port = 0;
};

// Reads exactly n bytes, waiting at most timeout_ms for each piece.
bool readExactly(int fd, char* buf, std::size_t n, int timeout_ms) {
  // The piece count bounds the loop; recv returning 0 when the peer closed, or an error, ends it
  // with false.
  for (int pieces = 0; n > 0 && pieces < 10000; ++pieces) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return n == 0;
}

// One frame of the collector protocol: the text without its zero byte.
std::string readFrame(int fd) {
  unsigned char len_bytes[4];
  // Failures come back as marked strings rather than asserts, so the expectation that prints the
  // frame shows what went wrong.
  if (!readExactly(fd, reinterpret_cast<char*>(len_bytes), 4, 5000)) return "<none>";
  const std::uint32_t len = getBe32(len_bytes);
  // The length includes the trailing zero byte; zero or anything above 8192 is treated as a broken
  // frame.
  if (len == 0 || len > 8192) return "<bad length " + std::to_string(len) + ">";
  std::string text(len, '\0');
  if (!readExactly(fd, text.data(), len, 5000)) return "<short>";
  if (text.back() != '\0') return "<no zero byte>";
  text.pop_back();
  return text;
}

TEST_F(TracePeersTest, CollectorGetsLengthFramedLines) {
  const char* const kOpts[] = {"-H127.0.0.1@%d", "-x /vh127.0.0.1@%d"};
  for (const char* opts : kOpts) {
    SCOPED_TRACE(opts);
    Listener listener;
    ASSERT_TRUE(listener.fd.valid());
    char value[64];
    // The %d in each option string becomes the listener's port.
    std::snprintf(value, sizeof value, opts, listener.port);
    ::setenv("ZEB_TRACEOPTS", value, 1);
    traceResetForTest();

    // The connection is made by the first line, before anyone accepts it.
    traceAt(kKdubld, 1, "hello %s", "collector");
    const std::string big(6000, 'z');
    traceAt(kKdubld, 2, "%s", big.c_str());
    UniqueFd peer = listener.accept(5000);
    ASSERT_TRUE(peer.valid());

    std::string first = readFrame(peer.get());
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(.*kdubld\(1\) hello collector\n)")))
        << first;
    std::string second = readFrame(peer.get());
    // The 6000-character line is expected to arrive cut to 4095 characters, still ending in its
    // newline.
    EXPECT_EQ(4095u, second.size());
    EXPECT_EQ('\n', second.back());
    EXPECT_FALSE(std::filesystem::exists(file())) << "lines went to the collector";
  }
}

TEST_F(TracePeersTest, FailedSendFallsBackToTheFile) {
  Listener listener;
  ASSERT_TRUE(listener.fd.valid());
  ::setenv("ZEB_TRACEOPTS", ("-H127.0.0.1@" + std::to_string(listener.port)).c_str(), 1);
  traceAt(kKdubld, 1, "to collector");
  UniqueFd peer = listener.accept(5000);
  ASSERT_TRUE(peer.valid());
  EXPECT_NE(std::string::npos, readFrame(peer.get()).find("to collector"));
  // Closing both the accepted socket and the listener makes later sends to the collector fail.
  peer.reset();
  listener.fd.reset();

  // The first sends after the close may still be taken by the kernel; a
  // later one fails and from then on lines go to the file.
  bool in_file = false;
  // Up to 200 tries, 5 ms apart, give the failure time to show.
  for (int i = 0; i < 200 && !in_file; ++i) {
    traceAt(kKdubld, 100 + i, "after close %d", i);
    in_file = std::filesystem::exists(file());
    if (!in_file) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(in_file);
  traceAt(kKdubld, 999, "last");
  const std::string all = testing::readFile(file());
  // rfind with position 0 only matches at the start, so this checks that the file begins with the
  // header.
  EXPECT_EQ(0u, all.rfind(kHeader, 0)) << all;
  EXPECT_NE(std::string::npos, all.find("kdubld(999) last\n")) << all;
}

TEST_F(TracePeersTest, UnreachableCollectorMeansTheFile) {
  int port;
  {
    Listener gone;  // a port nobody listens on once this closes
    ASSERT_TRUE(gone.fd.valid());
    port = gone.port;
  }
  const std::string kBad[] = {
      "-H127.0.0.1@" + std::to_string(port),
      "-H127.0.0.1@99999",  // no such port
      "-H127.0.0.1@",       // no port
      "-Hno.such.host.invalid@1234",
      "-H" + std::string(600, 'a') + "@1",  // longer than allowed
  };
  for (const std::string& opts : kBad) {
    SCOPED_TRACE(opts);
    // Each case starts with no file, so the line found can only come from that case.
    std::filesystem::remove(file());
    ::setenv("ZEB_TRACEOPTS", opts.c_str(), 1);
    traceResetForTest();
    traceAt(kKdubld, 5, "fallback");
    EXPECT_NE(std::string::npos, testing::readFile(file()).find("kdubld(5) fallback\n"));
  }
}

TEST_F(TracePeersTest, NewFileWithTheLongestNameGetsItsHeader) {
  // No room beside this name for a private file to build it under.
  const std::string name = dir_.file(std::string(255, 'n'));
  ::setenv("ZEB_TRACEFILE", name.c_str(), 1);
  traceResetForTest();
  traceAt(kKdubld, 3, "long name");
  const std::string all = testing::readFile(name);
  EXPECT_EQ(0u, all.rfind(kHeader, 0)) << all;
  EXPECT_NE(std::string::npos, all.find("kdubld(3) long name\n")) << all;
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(1u, entries) << "no private file left behind";
}

// Several processes create and append to one file: one header, whole lines.
TEST_F(TracePeersTest, ProcessesInterleaveWholeLines) {
  constexpr int kChildren = 4;
  constexpr int kLines = 250;
  // Each round uses a fresh file name, so the race to create the file and write its header happens
  // three times.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = dir_.file("shared" + std::to_string(round));
    ::setenv("ZEB_TRACEFILE", name.c_str(), 1);
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
      pid_t pid = ::fork();
      ASSERT_NE(-1, pid);
      if (pid == 0) {
        // Each child resets the trace state before writing and leaves with _exit, skipping the
        // test framework's exit handlers and destructors inherited from the parent.
        traceResetForTest();
        const std::string pad(80, static_cast<char>('a' + c));
        for (int i = 0; i < kLines; ++i) traceAt(kKdubld, i, "child %d %s", c, pad.c_str());
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    // One 60-second deadline covers all children; a child still running then is killed and reaped,
    // and its status fails the check below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (pid_t pid : pids) {
      int status = -1;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string all = testing::readFile(name);
    ASSERT_EQ(0u, all.rfind(kHeader, 0));
    // Searching from position 1 finds a second header appended by another process.
    EXPECT_EQ(std::string::npos, all.find("ZEB TRACE", 1)) << "one header only";
    // Group 1 is the child number and group 2 its letter followed by 79 more copies of it, so a
    // line broken by another process's write does not match.
    const std::regex line(R"(.*kdubld\(\d+\) child (\d) ([a-d])\2{79})");
    int counts[kChildren] = {};
    // 36 is the header's length, so parsing starts at the first trace line.
    std::size_t start = 36;
    int total = 0;
    // The total cap stops the scan if the file holds far more lines than were written.
    while (start < all.size() && total < kChildren * kLines + 10) {
      std::size_t nl = all.find('\n', start);
      // A last line without its newline fails here.
      ASSERT_NE(std::string::npos, nl);
      std::smatch m;
      const std::string text = all.substr(start, nl - start);
      ASSERT_TRUE(std::regex_match(text, m, line)) << text;
      const int child = std::stoi(m[1]);
      // Child c pads with the letter 'a' + c, so a line whose number and padding disagree was
      // mixed from two writes.
      EXPECT_EQ('a' + child, m[2].str()[0]);
      ++counts[child];
      ++total;
      start = nl + 1;
    }
    // Each child's 250 lines must all be present.
    for (int c = 0; c < kChildren; ++c) EXPECT_EQ(kLines, counts[c]) << "child " << c;
  }
}

}  // namespace
}  // namespace qx
