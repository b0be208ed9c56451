/*
 * Tests for the trace facility, in two kinds. The pattern test calls traceSelects directly and
 * needs no fixture. Every other test uses TraceTest, which clears each ZEB_ variable and the trace
 * state before and after it and points ZEB_TRACEFILE at a fresh temporary directory. A test sets
 * its variables, then calls traceResetForTest so that the next traceAt initialises again from
 * them. It then traces and reads the file back, dropping the 36-character header and matching each
 * line against a regular expression.
 */
#include "common/trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace qx {
namespace {

constexpr char kKdubld[] = "\\int\\connectors\\src\\kdubld";
constexpr char kMsg[] = "\\int\\connectors\\src\\msg";
// The header a new trace file begins with. It is exactly 36 characters with its newline, which is
// where the 36 in lines() and in the header checks comes from.
constexpr char kHeader[] = "ZEB TRACE - SIZE 00000000 REWOUND=N\n";

// Every variable the facility reads in these tests. Clearing all of them keeps one test's settings
// from leaking into the next.
const char* const kTraceVars[] = {
    "ZEB_TRACE",       "ZEB_TRACEFILE",  "ZEB_TRACEATTEMPTS",
    "ZEB_TRACESIZE",   "ZEB_TRACE_TIMER", "ZEB_TRACEOPTS",
    "ZEB_TRACEQUICK",  "ZEB_TRACEPEEK",  "ZEB_TRACECHECKPOINTERS",
};

// Each test starts from a clean environment and trace state, with the trace
// file in a fresh directory.
class TraceTest : public ::testing::Test {
 protected:
  // The order matters: the environment is settled first and the reset comes last, because
  // initialisation reads the environment at the next trace call.
  void SetUp() override {
    for (const char* v : kTraceVars) ::unsetenv(v);
    ::setenv("ZEB_TRACEFILE", file().c_str(), 1);
    traceResetForTest();
  }
  // Resetting again here forgets the file the test opened, so the next test cannot inherit it.
  void TearDown() override {
    for (const char* v : kTraceVars) ::unsetenv(v);
    traceResetForTest();
  }
  std::string file() const { return dir_.file("zebtrace"); }
  std::string contents() const { return testing::readFile(file()); }
  // The file without its header line; "" when the file has no header.
  std::string lines() const {
    std::string all = contents();
    // A file shorter than the header compares unequal, so an empty or missing file also gives "".
    if (all.compare(0, 36, kHeader) != 0) return "";
    return all.substr(36);
  }

  testing::TempDir dir_;
};

// Splits text at each '\n' without keeping a final empty piece, so "a\nb\n" gives {"a","b"},
// "a\n\nb" gives {"a","","b"} and "" gives nothing. Line counts in the tests therefore count
// written lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The first word that matches decides: a plain word selects and a "!" word excludes. When no word
// matches, the source is not traced.
TEST(TracePattern, WordListDecidesInOrder) {
  struct Case {
    const char* list;
    const char* name;
    bool want;
  };
  const Case kCases[] = {
      {"*", "kdubld", true},
      {"* !kdubld*", "kdubld", true},    // the first word decides
      {"!kdubld* *", "kdubld", false},
      {"!kdubld* *", "msg", true},
      {"KDUBLD*", "kdubld", true},       // case-insensitive
      {"kdubld*", "KDUBLDC", true},
      {"kdu?ld", "kdubld", true},
      {"kdu?ld", "kdubd", false},
      {"kdubld", "kdubldc", false},      // whole name, not a prefix
      {"tcp", "tcpfns", false},
      {"*fns", "tcpfns", true},
      {"a**b", "ab", true},              // several stars count as one
      {"a**b", "axxb", true},
      {"a*b", "axxbc", false},
      {"*b*b", "abxbyb", true},
      {"?", "", false},
      {"  ,, msg", "msg", true},         // leading blanks and commas
      {"msg,tcpfns", "tcpfns", true},
      {"msg , ,tcpfns", "tcpfns", true},
      {"!*", "kdubld", false},
      {"!* kdubld", "kdubld", false},
      {"!msg kdubld", "kdubld", true},
      {"msg", "kdubld", false},          // list exhausted
      {"", "kdubld", false},
      {"   ", "kdubld", false},
      {nullptr, "kdubld", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("list '") + (c.list ? c.list : "(null)") +
                 "' name '" + c.name + "'");
    EXPECT_EQ(c.want, traceSelects(c.list, c.name));
  }
}

TEST_F(TraceTest, UnsetOrEmptyTraceWritesNothing) {
  // Both cases must leave the state at 0 and create no file. Resetting inside the loop makes each
  // case initialise afresh.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    traceResetForTest();
    if (value) ::setenv("ZEB_TRACE", value, 1);
    traceAt(kKdubld, 10, "Enter %s", "pack");
    EXPECT_EQ(0, traceState());
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
}

TEST_F(TraceTest, NewFileGetsHeaderAndWholeLines) {
  ::setenv("ZEB_TRACE", "*", 1);
  // An unlikely errno value, so that any change made by tracing shows.
  errno = 1234;
  traceAt(kKdubld, 42, "Enter %s len=%d", "pack", 7);
  EXPECT_EQ(1234, errno) << "tracing must leave errno alone";
  traceAt(kMsg, 43, "second");
  EXPECT_EQ(1, traceState());

  const std::string all = contents();
  ASSERT_EQ(0u, all.compare(0, 36, kHeader)) << all;
  std::vector<std::string> got = splitLines(all.substr(36));
  ASSERT_EQ(2u, got.size()) << all;
  // Default prefix: the local time stamp, then a parenthesised pair of numbers, then the base name
  // with the line in parentheses, then the formatted text.
  const std::regex first(
      R"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \(\d{5,},\d{3,}\) kdubld\(42\) Enter pack len=7)");
  EXPECT_TRUE(std::regex_match(got[0], first)) << got[0];
  EXPECT_TRUE(std::regex_match(
      got[1], std::regex(R"(.* \(\d{5,},\d{3,}\) msg\(43\) second)")))
      << got[1];
  EXPECT_EQ('\n', all.back());
}

TEST_F(TraceTest, ExistingFileIsAppendedWithoutNewHeader) {
  struct Case {
    const char* name;
    std::string before;
  };
  // In each case the old bytes must survive unchanged, with the new line after them and no second
  // header. This holds even for a file with no header or an empty file.
  const Case kCases[] = {
      {"own header", "ZEB TRACE - SIZE 00001234 REWOUND=Y\nold line\n"},
      {"no header", "someone else's text\n"},
      {"empty file", ""},
  };
  ::setenv("ZEB_TRACE", "kdubld", 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(file(), c.before);
    // Resetting per case makes each traceAt open the rewritten file anew.
    traceResetForTest();
    traceAt(kKdubld, 5, "added");
    const std::string all = contents();
    ASSERT_EQ(0u, all.compare(0, c.before.size(), c.before)) << all;
    std::string tail = all.substr(c.before.size());
    EXPECT_EQ(std::string::npos, tail.find("ZEB TRACE")) << all;
    EXPECT_TRUE(std::regex_match(tail, std::regex(R"(.*kdubld\(5\) added\n)")))
        << tail;
  }
}

TEST_F(TraceTest, PatternsSelectByBaseNameAtEveryCall) {
  ::setenv("ZEB_TRACE", "KDUBLD*", 1);
  traceAt(kKdubld, 1, "one");
  traceAt(kMsg, 2, "two");
  // The list is read again at every call.
  ::setenv("ZEB_TRACE", "!kdubld *", 1);
  traceAt(kKdubld, 3, "three");
  traceAt(kMsg, 4, "four");
  // A directory part that matches the pattern does not count.
  ::setenv("ZEB_TRACE", "src", 1);
  // The base name here is "kdubld", which "src" does not match. Only calls 1 (KDUBLD* selects
  // kdubld) and 4 (msg falls through to *) are written.
  traceAt("\\src\\kdubld", 5, "five");

  std::vector<std::string> got = splitLines(lines());
  ASSERT_EQ(2u, got.size()) << contents();
  EXPECT_NE(std::string::npos, got[0].find("kdubld(1) one"));
  EXPECT_NE(std::string::npos, got[1].find("msg(4) four"));
}

TEST_F(TraceTest, TimerModesChooseThePrefix) {
  struct Case {
    const char* timer;
    const char* prefix;
  };
  // Per these cases, 0 gives the date, 1 gives elapsed seconds and 2 gives both. Value 7 behaves
  // like 2, and junk behaves like 0.
  const Case kCases[] = {
      {"0", R"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \()"},
      {"1", R"(\d+\.\d{3} \()"},
      {"2", R"(\d+\.\d{3} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \()"},
      {"7", R"(\d+\.\d{3} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \()"},
      {"junk", R"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \()"},
  };
  ::setenv("ZEB_TRACE", "*", 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.timer);
    // Removing the file makes each case start a new file with a header, so lines() holds exactly
    // that case's one line.
    std::filesystem::remove(file());
    ::setenv("ZEB_TRACE_TIMER", c.timer, 1);
    traceResetForTest();
    traceAt(kKdubld, 9, "tick");
    std::vector<std::string> got = splitLines(lines());
    ASSERT_EQ(1u, got.size()) << contents();
    EXPECT_TRUE(std::regex_match(
        got[0], std::regex(std::string(c.prefix) + R"(\d+,\d+\) kdubld\(9\) tick)")))
        << got[0];
  }
  // Elapsed seconds count from initialisation.
  std::filesystem::remove(file());
  ::setenv("ZEB_TRACE_TIMER", "1", 1);
  traceResetForTest();
  traceAt(kKdubld, 9, "tick");
  // The line must start with "0.0", that is, under a tenth of a second after the reset.
  EXPECT_EQ(0u, lines().rfind("0.0", 0)) << lines();
}

TEST_F(TraceTest, StandardStreamsAreUsedWithoutAFile) {
  ::setenv("ZEB_TRACE", "*", 1);
  const std::filesystem::path cwd = std::filesystem::current_path();
  // With the temporary directory as the current directory, a file accidentally named "stdout" or
  // "stderr" would appear there and fail the emptiness check at the end.
  std::filesystem::current_path(dir_.path());
  for (const char* dest : {"stdout", "stderr"}) {
    SCOPED_TRACE(dest);
    ::setenv("ZEB_TRACEFILE", dest, 1);
    traceResetForTest();
    const bool out = std::string(dest) == "stdout";
    if (out) {
      ::testing::internal::CaptureStdout();
    } else {
      ::testing::internal::CaptureStderr();
    }
    traceAt(kKdubld, 11, "to %s", dest);
    std::string got = out ? ::testing::internal::GetCapturedStdout()
                          : ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(
        got, std::regex(std::string(R"(.*kdubld\(11\) to )") + dest + "\n")))
        << got;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  std::filesystem::current_path(cwd);
}

TEST_F(TraceTest, RelativeFileNameIsFixedAtInitialisation) {
  ::setenv("ZEB_TRACE", "*", 1);
  ::setenv("ZEB_TRACEFILE", "rel.trc", 1);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::create_directory(dir_.file("elsewhere"));
  // The relative name is resolved here, at the first call. After the directory change the second
  // line must still reach the same file, and nothing may appear in "elsewhere".
  std::filesystem::current_path(dir_.path());
  traceAt(kKdubld, 1, "first");
  std::filesystem::current_path(dir_.file("elsewhere"));
  traceAt(kKdubld, 2, "second");
  std::filesystem::current_path(cwd);

  EXPECT_FALSE(std::filesystem::exists(dir_.file("elsewhere/rel.trc")));
  std::string all = testing::readFile(dir_.file("rel.trc"));
  EXPECT_NE(std::string::npos, all.find("kdubld(1) first\n")) << all;
  EXPECT_NE(std::string::npos, all.find("kdubld(2) second\n")) << all;
}

TEST_F(TraceTest, QuickAndPeekPrintSourceAndLineOnStderr) {
  ::setenv("ZEB_TRACE", "*", 1);
  ::setenv("ZEB_TRACEQUICK", "", 1);  // set, even empty, counts
  ::testing::internal::CaptureStderr();
  // With ZEB_TRACEQUICK, only "base(line)" goes to stderr and no file is made.
  traceAt(kKdubld, 77, "not written %d", 1);
  EXPECT_EQ("kdubld(77)\n", ::testing::internal::GetCapturedStderr());
  EXPECT_FALSE(std::filesystem::exists(file()));

  ::unsetenv("ZEB_TRACEQUICK");
  ::setenv("ZEB_TRACEPEEK", "1", 1);
  ::testing::internal::CaptureStderr();
  // With ZEB_TRACEPEEK, "base(line)" goes to stderr and the line is still written to the file.
  traceAt(kMsg, 78, "written");
  EXPECT_EQ("msg(78)\n", ::testing::internal::GetCapturedStderr());
  EXPECT_NE(std::string::npos, lines().find("msg(78) written\n"));
}

TEST_F(TraceTest, NullFormatWarnsOnStderr) {
  ::setenv("ZEB_TRACE", "*", 1);
  // Volatile keeps the null from being a constant that the compile-time format check would see.
  const char* volatile format = nullptr;
  ::testing::internal::CaptureStderr();
  traceAt(kKdubld, 12, format);
  EXPECT_EQ("Warning: kdubld(12) passes a null format string pointer to TRACE\n",
            ::testing::internal::GetCapturedStderr());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(TraceTest, CheckedPointersKeepArgumentsInStep) {
  ::setenv("ZEB_TRACE", "*", 1);
  ::setenv("ZEB_TRACECHECKPOINTERS", "1", 1);
  const char* volatile null_text = nullptr;
  // With pointer checking on, a null %s prints "<bad pointer>" and still honours width: the 13
  // characters padded by %-15s become "<bad pointer>  |". The later values show that every
  // argument was still consumed in order: %*d with 4,9 gives "   9", %.*s with 3 gives "abc" and
  // 255 as %x gives "ff".
  traceAt(kKdubld, 1, "[%s] [%-15s|] %5.1f %ld %c %*d %.*s %x %% %lld %zu end",
          null_text, null_text, 2.5, 70000L, 'x', 4, 9, 3, "abcdef", 255,
          -5LL, static_cast<std::size_t>(12));
  traceAt(kKdubld, 2, "plain %s", "text");
  std::vector<std::string> got = splitLines(lines());
  ASSERT_EQ(2u, got.size()) << contents();
  const std::string want =
      "kdubld(1) [<bad pointer>] [<bad pointer>  |]   2.5 70000 x    9 abc ff % "
      "-5 12 end";
  EXPECT_EQ(want, got[0].substr(got[0].find("kdubld(1)"))) << got[0];
  EXPECT_NE(std::string::npos, got[1].find("kdubld(2) plain text"));
}

TEST_F(TraceTest, LongLinesAreCutToTheBuffer) {
  ::setenv("ZEB_TRACE", "*", 1);
  // Far longer than the line buffer, in both the plain and the checked formatting paths.
  const std::string big(10000, 'y');
  for (const char* check : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(check ? "checked" : "plain");
    std::filesystem::remove(file());
    if (check) ::setenv("ZEB_TRACECHECKPOINTERS", check, 1);
    traceResetForTest();
    traceAt(kKdubld, 3, "%s tail %d", big.c_str(), 5);
    traceAt(kKdubld, 4, "after");
    std::vector<std::string> got = splitLines(lines());
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(4095u, got[0].size() + 1);  // with its "\n": buffer less zero
    EXPECT_EQ('y', got[0].back());
    EXPECT_NE(std::string::npos, got[1].find("kdubld(4) after"));
  }
}

TEST_F(TraceTest, UnopenableFileLosesTheLineQuietly) {
  ::setenv("ZEB_TRACE", "*", 1);
  ::setenv("ZEB_TRACEFILE", dir_.file("missing/dir/zebtrace").c_str(), 1);
  ::setenv("ZEB_TRACEATTEMPTS", "3", 1);
  errno = 77;
  traceAt(kKdubld, 1, "lost");
  // The line is lost without a sound: errno is kept, tracing stays on and no directory is created.
  EXPECT_EQ(77, errno);
  EXPECT_EQ(1, traceState());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

TEST_F(TraceTest, EnableSwitchesTracingOffAndOn) {
  ::setenv("ZEB_TRACE", "*", 1);
  traceAt(kKdubld, 1, "one");
  // With the state at 0, QX_TRACE skips traceAt, so "two" is never written and "three" becomes the
  // second line.
  traceEnable(0);
  EXPECT_EQ(0, traceState());
  QX_TRACE(kKdubld, "two");
  // Any non-zero flag turns tracing on as state 1.
  traceEnable(5);
  EXPECT_EQ(1, traceState());
  QX_TRACE(kKdubld, "three");
  std::vector<std::string> got = splitLines(lines());
  ASSERT_EQ(2u, got.size()) << contents();
  EXPECT_NE(std::string::npos, got[1].find(") three"));
}

}  // namespace
}  // namespace qx
