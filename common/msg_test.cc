/*
 * Tests the message layer: msgFormatText's printf-like substitution of typed inserts into a buffer
 * of fixed capacity, msgReflow's rewrapping of texts that carry an identifier line, the msgGet
 * family that looks up numbered messages and formats them into a shared buffer or a caller's
 * buffer, messages read from a catalog file built with buildCatalog, and msgLanguageNumber. The
 * formatting and reflow tests call the functions directly. The MsgTest fixture clears the
 * variables below, moves into an empty temporary directory and calls msgClose on both ends, so
 * each test starts from the built-in table with reflow on.
 */
#include "common/msg.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/catalog_writer.h"
#include "common/msg_table.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

// Variables unset before and after each fixture test, so none of them can point at a catalog or
// switch reflow off for the next test.
const char* const kMsgVars[] = {"ZEB_CATALOG", "NLSPATH", "LANG", "QX_MSG_NOFLOW"};

// No catalog anywhere: the environment is cleared and the current directory
// is an empty temporary one, so every text comes from the default table.
class MsgTest : public ::testing::Test {
 protected:
  // The old directory is saved before the change so TearDown can return to it; msgClose runs after
  // the environment and directory are settled, so nothing from an earlier test carries over.
  void SetUp() override {
    old_dir_ = platform::currentDir();
    for (const char* v : kMsgVars) platform::unsetEnv(v);
    ASSERT_TRUE(platform::changeDir(dir_.path().c_str()).ok());
    msgClose();
  }
  // Closes first, then clears what a test set, such as QX_MSG_NOFLOW, and goes back to the saved
  // directory.
  void TearDown() override {
    msgClose();
    for (const char* v : kMsgVars) platform::unsetEnv(v);
    platform::changeDir(old_dir_.c_str());
  }
  testing::TempDir dir_;
  std::string old_dir_;
};

// Fills the buffer with 0x7f so that a missing terminator shows, then checks that the returned
// length lands on the zero and equals strlen, which rules out an early zero inside the text.
std::string format(const char* fmt, const std::vector<MsgArg>& args,
                   std::size_t capacity = kMsgBufferSize) {
  std::string out(capacity, '\x7f');
  const std::size_t n = msgFormatText(out.data(), capacity, fmt, args.data(), args.size());
  EXPECT_EQ('\0', out[n]);
  EXPECT_EQ(n, std::strlen(out.c_str()));
  out.resize(n);
  return out;
}

// Worked cases: "%hhd" with 300 prints 44, since 300 - 256 = 44 as a signed char. "%x" with -1
// prints eight f's. A width of -4 taken by "*" left-justifies in 4 columns. In "[%*3$d]" the width
// is insert 3 (4) and the value is insert 1 (7). "%.3s" on two two-byte sequences keeps only the
// first, so no sequence is cut. The integer 2 prints as "2.000" under "%10.3f".
TEST(MsgFormat, ConversionsTakeTheirInserts) {
  struct Case {
    const char* fmt;
    std::vector<MsgArg> args;
    const char* want;
  };
  const Case kCases[] = {
      {"%2$s before %1$s", {"first", "second"}, "second before first"},
      {"%s and %s", {"a", "b"}, "a and b"},
      {"%1$s %1$s", {"twice"}, "twice twice"},
      {"%2$6.6x", {"ignored", 255}, "0000ff"},
      {"[%*d]", {5, 42}, "[   42]"},
      {"[%-*s]", {4, "ab"}, "[ab  ]"},
      {"[%*d]", {-4, 7}, "[7   ]"},
      {"[%2$*d]", {"x", 6, 7}, "[     7]"},  // the "*" takes 2, the value moves to 3
      {"[%*3$d]", {7, "x", 4}, "[   7]"},
      {"[%.*s]", {2, "abcdef"}, "[ab]"},
      {"[%s]", {nullptr}, "[]"},
      {"[%5s]", {nullptr}, "[     ]"},
      {"100%% of %s", {"it"}, "100% of it"},
      {"%x %X %o %u", {-1, 255, 8, 3}, "ffffffff FF 10 3"},
      {"%d %i", {-1, INT_MIN}, "-1 -2147483648"},
      {"%lld", {1LL << 40}, "1099511627776"},
      {"%hhd", {300}, "44"},
      {"%05d|%-5d|%+d", {42, 42, 5}, "00042|42   |+5"},
      {"%c%c", {'o', 'k'}, "ok"},
      {"%.2s|%.3s", {"abc", "\xc3\xa9\xc3\xa9"}, "ab|\xc3\xa9"},
      {"%10.3f", {2}, "     2.000"},
  };
  // SCOPED_TRACE tags each failure with its format, so one failing case does not hide the others.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(c.want, format(c.fmt, c.args));
  }
}

// A missing position, including position 0 and one too large for any count, prints one blank that
// is padded to the field width, as "[%4x]" shows. A text insert under an integer conversion prints
// as text, and an integer under "%s" prints in decimal. A lone "%", an unknown letter, a dangling
// "%1$" and a bare "%l" are copied unchanged.
TEST(MsgFormat, MissingAndMismatchedInsertsNeverReadGarbage) {
  struct Case {
    const char* fmt;
    std::vector<MsgArg> args;
    const char* want;
  };
  const Case kCases[] = {
      // A position without an insert prints the blank filler.
      {"[%s]", {}, "[ ]"},
      {"[%1$s][%3$s]", {"a"}, "[a][ ]"},
      {"[%d]", {}, "[ ]"},
      {"[%4x]", {}, "[    ]"},
      {"[%*d]", {}, "[ ]"},
      {"[%0$s]", {"a"}, "[ ]"},
      {"[%999999999999$s]", {"a"}, "[ ]"},
      // The other type prints as text or in decimal.
      {"[%d]", {"text"}, "[text]"},
      {"[%5x]", {"ab"}, "[   ab]"},
      {"[%s]", {42}, "[42]"},
      {"[%*s]", {"w", "v"}, "[v]"},  // a text width is no width
      // %n writes nothing, through nothing; it still takes its position.
      {"a%nb%s", {5, "c"}, "abc"},
      {"a%1$nb", {}, "ab"},
      // Not conversions: shown as written.
      {"50%", {}, "50%"},
      {"%y and %1$", {"a"}, "%y and %1$"},
      {"%l", {}, "%l"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(c.want, format(c.fmt, c.args));
  }
}

// The output never exceeds the capacity: 40000 bytes of input give kMsgBufferSize - 1 bytes of
// text plus the zero.
TEST(MsgFormat, LongResultsAreCutInsideTheBuffer) {
  const std::string ascii(40000, 'a');
  EXPECT_EQ(kMsgBufferSize - 1, format("%s", {ascii}).size());

  // Two-byte sequences: the cut at byte 30999 would split one.
  std::string utf8;
  for (int i = 0; i < 20000; ++i) utf8 += "\xc3\xa9";
  const std::string cut = format("%s", {utf8});
  // One byte shorter than the plain cut, and the last byte is the second byte of a sequence, so
  // the text ends on a whole sequence.
  EXPECT_EQ(kMsgBufferSize - 2, cut.size());
  EXPECT_EQ('\xa9', cut.back());

  // Huge widths and precisions are bounded, not trusted.
  EXPECT_EQ(kMsgBufferSize - 1, format("%999999999d", {1}).size());
  // INT_MAX and LLONG_MIN + 1 as "*" widths still stop at the capacity; the negative one is a
  // left-justified width of huge size.
  EXPECT_EQ(kMsgBufferSize - 1, format("%*s", {INT_MAX, "x"}).size());
  EXPECT_EQ(kMsgBufferSize - 1, format("%*s", {LLONG_MIN + 1, "x"}).size());
  EXPECT_EQ(kMsgBufferSize - 1, format("%.999999999d", {1}).size());

  // Tiny buffers.
  EXPECT_EQ("ab", format("%s", {"abcdef"}, 3));
  EXPECT_EQ("", format("%s", {"abcdef"}, 1));
  char untouched = 'z';
  // With capacity 0 nothing is written and 0 is returned; a null insert array with count 0 is
  // accepted.
  EXPECT_EQ(0u, msgFormatText(&untouched, 0, "%s", nullptr, 0));
  EXPECT_EQ('z', untouched);
}

// Reflow drops the leading line end and joins the identifier and the following text lines into one
// paragraph. Each run of blanks, tabs, carriage returns and line ends becomes one blank. An empty
// line starts a new paragraph indented nine columns, and lines that begin with blanks are kept as
// written.
TEST(MsgReflow, FollowsTheColumnRule) {
  const std::string word9 = "abcdefghi";
  std::string src = "\nZEBE-999\n";
  std::string want = "ZEBE-999";
  for (int i = 0; i < 6; ++i) {
    src += word9 + " ";
    want += " " + word9;
  }
  // Column 70 + 9 reaches 79: the seventh word starts a continuation line.
  src += word9 + " " + word9 + "\n";
  want += "\n         " + word9 + " " + word9 + "\n";

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A line holds at most 77 characters: "ZEBE-999 " plus 68 letters is 77 and fits, while 69
  // letters would make 78, so the word moves to a continuation line indented nine columns, the
  // width of the identifier and its blank.
  const Case kCases[] = {
      {"wrap at column 79", src, want},
      {"a word that just fits", "\nZEBE-999\n" + std::string(68, 'w') + "\n",
       "ZEBE-999 " + std::string(68, 'w') + "\n"},
      {"a word one longer", "\nZEBE-999\n" + std::string(69, 'w') + "\n",
       "ZEBE-999\n         " + std::string(69, 'w') + "\n"},
      {"line ends and runs of blanks join words", "\nZEBE-999\nab  cd\nef\t\rgh\n",
       "ZEBE-999 ab cd ef gh\n"},
      {"a paragraph break", "\nZEBE-999\nOne.\n\nTwo.\n", "ZEBE-999 One.\n\n         Two.\n"},
      {"kept lines", "\nZEBE-999\nText.\n  Recovery: \n  \n  Do this. \n",
       "ZEBE-999 Text.\n  Recovery: \n  \n  Do this. \n"},
      {"kept line at the end without a line end", "\nZEBE-999\nText.\n  last",
       "ZEBE-999 Text.\n  last"},
      {"0xA0 is not white space", "\nZEBE-999\na\xa0z b\n", "ZEBE-999 a\xa0z b\n"},
      {"multibyte words stay whole", "\nZEBE-999\n\xc3\xa9t\xc3\xa9 \xe2\x82\xac\n",
       "ZEBE-999 \xc3\xa9t\xc3\xa9 \xe2\x82\xac\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Reflow is only defined for texts that qualify, so each case checks that precondition first.
    ASSERT_TRUE(msgHasIdentifierLine(c.text.data(), c.text.size()));
    EXPECT_EQ(c.want, msgReflow(c.text));
  }
}

// A text qualifies when it starts with a line end, the identifier stands alone on its line, and
// the text is at least 12 bytes long: "\nZEBE-001\nab" is 1 + 8 + 1 + 2 = 12. Text on the
// identifier's own line or a missing leading line end disqualifies it.
TEST(MsgReflow, OnlyTextsWithAnIdentifierLineQualify) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case kCases[] = {
      {"\nZEBE-001\nab", true},
      {"\nZEBE-001\na", false},  // shorter than 12
      {"ZEBE-022\nThe connection to the server was broken.", false},
      {"\nZEBI-006 The command did not complete.\n", false},
      {"\n+-----------------------+\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, msgHasIdentifierLine(c.text.data(), c.text.size()));
  }
}

// Message 33 is reflowed by default, which also drops its trailing blank, and the kept Recovery
// lines of message 39 survive. Setting QX_MSG_NOFLOW, even to an empty value, returns the table
// layout with only the inserts substituted.
TEST_F(MsgTest, IdentifierMessagesAreReflowedUnlessSwitchedOff) {
  EXPECT_STREQ("ZEBE-001 Expecting a valid flag, found 'x'.\n", msgGet(33, "x"));
  EXPECT_STREQ(
      "ZEBE-007 Error, TCP/IP occurred when the listen() function was attempted.\n\n"
      "  Recovery: \n  \n  Verify that the system is configured properly \n"
      "  for the specified function. \n  \n",
      msgGet(39, "TCP/IP", "listen"));
  // No leading line end: never reflowed.
  EXPECT_STREQ(msgTableText(54), msgGet(54));

  platform::setEnv("QX_MSG_NOFLOW", "1");
  EXPECT_STREQ("\nZEBE-001\nExpecting a valid flag, found 'x'. \n", msgGet(33, "x"));
  platform::setEnv("QX_MSG_NOFLOW", "");  // set, though empty
  EXPECT_STREQ("\nZEBE-001\nExpecting a valid flag, found 'x'. \n", msgGet(33, "x"));
}

// msgGet returns one shared buffer, so the first pointer shows the second message after the next
// call, and callers must copy the text before calling again. Unknown numbers, negative ones
// included, give a text naming the number, while msgDefaultText gives an empty string for them.
TEST_F(MsgTest, TheBufferIsReusedAndUnknownNumbersSayWhatIsMissing) {
  const char* first = msgGet(110, "out.txt");
  EXPECT_STREQ("\nOutput Files: out.txt\n", first);
  msgGet(113, "make");
  EXPECT_STREQ("\nCommand: make\n", first);  // the same buffer, overwritten

  EXPECT_STREQ("Message 500 is not in the message catalog.\n", msgGet(500, "x"));
  EXPECT_STREQ("Message -3 is not in the message catalog.\n", msgGet(-3));
  EXPECT_STREQ("", msgDefaultText(500));
  EXPECT_STREQ(msgTableText(33), msgDefaultText(33));
}

// Message number 0 ends the process with exit code 255; the death test runs it in a child process.
TEST(MsgGetDeathTest, MessageZeroEndsTheProcess) {
  EXPECT_EXIT(msgGet(0, "x"), ::testing::ExitedWithCode(255), "");
}

// msgGetInto appends after the existing contents, msgGetAt writes from the start, and both return
// the message number.
TEST_F(MsgTest, DestinationVariantsAppendOrOverwriteWithinTheBuffer) {
  char buf[200] = "Before: ";
  EXPECT_EQ(33, msgGetInto(buf, sizeof buf, 33, "x"));
  EXPECT_STREQ("Before: ZEBE-001 Expecting a valid flag, found 'x'.\n", buf);

  // QX_MSG_NOFLOW is not consulted by the destination variants.
  platform::setEnv("QX_MSG_NOFLOW", "1");
  EXPECT_EQ(110, msgGetAt(buf, sizeof buf, 110, "o"));
  EXPECT_STREQ("\nOutput Files: o\n", buf);
  msgGetInto(buf, sizeof buf, 33, "y");
  EXPECT_STREQ("\nOutput Files: o\nZEBE-001 Expecting a valid flag, found 'y'.\n", buf);

  // Cut where the buffer ends.
  char small[16] = "12345";
  // 16 bytes hold "12345", the first 10 bytes of the message ("ZEBE-001 E") and the zero.
  msgGetInto(small, sizeof small, 33, "x");
  EXPECT_STREQ("12345ZEBE-001 E", small);
  char full[4] = {'a', 'b', 'c', 'd'};  // no terminating zero: left alone
  // A buffer with no zero within its size has no end to append at, so it is left as it was.
  msgGetInto(full, sizeof full, 33, "x");
  EXPECT_EQ(0, std::memcmp(full, "abcd", 4));
  // A null destination writes nothing, but the number is still returned.
  EXPECT_EQ(33, msgGetInto(nullptr, 10, 33, "x"));
  EXPECT_EQ(33, msgGetAt(nullptr, 10, 33, "x"));
}

// msgRSSFormat returns the raw catalog text, neither formatted nor reflowed. A number absent from
// the file gives a fixed error text, while a null or nonexistent path falls back to the built-in
// table. msgFormatFrom formats, reflows and appends, and a null path uses the table.
TEST_F(MsgTest, MessagesFromANamedCatalogFile) {
  CatalogSets sets;
  sets[1][33] = "\nZEBE-001\nDrapeau inconnu '%1$s'.\n";
  std::string bytes, error;
  ASSERT_TRUE(buildCatalog(sets, &bytes, &error)) << error;
  const std::string path = dir_.file("fr.cat");
  testing::writeFile(path, bytes);

  EXPECT_STREQ("\nZEBE-001\nDrapeau inconnu '%1$s'.\n", msgRSSFormat(path.c_str(), 33));
  EXPECT_STREQ("Error reading catalog file", msgRSSFormat(path.c_str(), 34));
  EXPECT_STREQ(msgTableText(34), msgRSSFormat(nullptr, 34));
  EXPECT_STREQ(msgTableText(34), msgRSSFormat(dir_.file("none.cat").c_str(), 34));

  char buf[120] = "> ";
  EXPECT_EQ(33, msgFormatFrom(path.c_str(), buf, sizeof buf, 33, "-q"));
  EXPECT_STREQ("> ZEBE-001 Drapeau inconnu '-q'.\n", buf);
  msgFormatFrom(nullptr, buf, sizeof buf, 110, "o");
  EXPECT_STREQ("> ZEBE-001 Drapeau inconnu '-q'.\n\nOutput Files: o\n", buf);
  // The named catalog is not the default one.
  EXPECT_STREQ("ZEBE-001 Expecting a valid flag, found 'x'.\n", msgGet(33, "x"));
}

// The three-letter codes map to 1 through 11, and matching is case-sensitive. Upper case, a wrong
// length, an empty string and null all give 1, the number of "enu".
TEST(MsgLanguage, NumbersOfTheLanguageCodes) {
  struct Case {
    const char* code;
    int want;
  };
  const Case kCases[] = {
      {"enu", 1}, {"esp", 2}, {"ptb", 3}, {"deu", 4}, {"des", 5},  {"fra", 6},
      {"ita", 7}, {"jpn", 8}, {"kor", 9}, {"chs", 10}, {"cht", 11}, {"FRA", 1},
      {"fr", 1},  {"fraa", 1}, {"", 1},   {nullptr, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code ? c.code : "(null)");
    EXPECT_EQ(c.want, msgLanguageNumber(c.code));
  }
}

}  // namespace
}  // namespace qx
