#include "protocol/wire_name.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

// One row per name: what each rule makes of it. The three local forms differ
// on purpose (drive character, member rule, how many leading separators go);
// a row that shows the difference is marked.
TEST(WireName, LocalFormsOfNames) {
  struct Case {
    const char* name;
    const char* bare;   // withoutKind
    const char* open;   // localPath(kOpenRules)
    bool checked;       // staysInside(kWorkerCheckRules)
    const char* erase;  // localPath(kEraseRules)
  };
  const Case kCases[] = {
      {"a.c.TXT", "a.c", "a.c", true, "a.c"},
      {"a.c.BIN", "a.c", "a.c", true, "a.c"},
      {"m.MSG", "m", "m", true, "m"},
      {"e.ERR", "e", "e", true, "e"},
      {"o.OUT", "o", "o", true, "o"},
      {"n.NON", "n", "n", true, "n"},
      {"a.TXT.BIN", "a.TXT", "a.TXT", true, "a.TXT"},  // only the last kind goes
      {"x.txt", "x.txt", "x.txt", true, "x.txt"},      // kinds are exact case
      {"x.NONE", "x.NONE", "x.NONE", true, "x.NONE"},
      {".TXT", "", "", false, ""},
      {"TXT", "TXT", "TXT", true, "TXT"},
      {"", "", "", false, ""},
      // Blanks stay encoded: the lists' callers decode before these rules.
      {"a%20b.c.TXT", "a%20b.c", "a%20b.c", true, "a%20b.c"},
      {"dir one/a.c.TXT", "dir one/a.c", "dir one/a.c", true, "dir one/a.c"},
      // Separators.
      {"dir\\sub\\x.c.BIN", "dir\\sub\\x.c", "dir/sub/x.c", true, "dir/sub/x.c"},
      {"out\\sub/a.o.BIN", "out\\sub/a.o", "out/sub/a.o", true, "out/sub/a.o"},
      {"/abs/a.c.TXT", "/abs/a.c", "abs/a.c", true, "abs/a.c"},
      {"\\abs\\z.NON", "\\abs\\z", "abs/z", true, "abs/z"},
      // Several leading separators: opened below the directory, refused by
      // the worker's check.
      {"//twice.TXT", "//twice", "twice", false, "/twice"},
      {"///etc/passwd.TXT", "///etc/passwd", "etc/passwd", false, "//etc/passwd"},
      // Drive prefixes.
      {"C:\\w\\y.TXT", "C:\\w\\y", "w/y", true, "w/y"},
      {"C:y.TXT", "C:y", "y", true, "y"},
      {"C://etc/x.BIN", "C://etc/x", "etc/x", false, "/etc/x"},
      {"1:\\x.TXT", "1:\\x", "1:/x", true, "x"},  // only a letter is a drive when opening
      {"1:..\\x.TXT", "1:..\\x", "1:../x", false, "../x"},
      // Member names.
      {"LIB(MEMBER).TXT", "LIB(MEMBER)", "MEMBER)", true, "LIB(MEMBER)"},
      {"LIB(../x).TXT", "LIB(../x)", "../x)", false, "LIB(../x)"},
      // "..".
      {"../a.c.TXT", "../a.c", "../a.c", false, "../a.c"},
      {"a/../../b.TXT", "a/../../b", "a/../../b", false, "a/../../b"},
      {"a\\..\\b.TXT", "a\\..\\b", "a/../b", false, "a/../b"},
      {"C:\\..\\x.BIN", "C:\\..\\x", "../x", false, "../x"},
      {"..x.TXT", "..x", "..x", true, "..x"},
      {"a/..b/c.TXT", "a/..b/c", "a/..b/c", true, "a/..b/c"},
      {"..", "..", "..", false, ".."},
      {"/", "/", "", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const WireName n(c.name);
    EXPECT_EQ(c.bare, n.withoutKind().text());
    EXPECT_EQ(c.open, n.localPath(kOpenRules));
    EXPECT_EQ(c.checked, n.staysInside(kWorkerCheckRules));
    EXPECT_EQ(c.erase, n.localPath(kEraseRules));
  }
  EXPECT_EQ("", WireName(static_cast<const char*>(nullptr)).text());
}

TEST(WireName, KindsBlanksAndSeparators) {
  EXPECT_TRUE(WireName("x.BIN").hasKind(kKindBinary));
  EXPECT_FALSE(WireName("x.bin").hasKind(kKindBinary));
  EXPECT_FALSE(WireName("BIN").hasKind(kKindBinary));
  EXPECT_TRUE(WireName("x").hasKind(""));
  EXPECT_FALSE(WireName::endsWith("x", nullptr));

  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case kCases[] = {
      {"a b", "a%20b"},
      {"  ", "%20%20"},
      {"", ""},
      {"a%20b", "a%20b"},
      {"dir one/x y", "dir%20one/x%20y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(c.encoded, WireName::encodeBlanks(c.plain));
  }
  // Decoding reads left to right and never scans what it produced.
  EXPECT_EQ("a b", WireName::decodeBlanks("a%20b"));
  EXPECT_EQ("% 0", WireName::decodeBlanks("%%200"));
  EXPECT_EQ("%2", WireName::decodeBlanks("%2"));
  EXPECT_EQ("out dir/a b.o.BIN", WireName("out%20dir/a%20b.o.BIN").withBlanks().text());

  EXPECT_EQ("a/b/c", WireName("a\\b/c").withLocalSeparators().text());
  EXPECT_TRUE(WireName("C:x").hasDrivePrefix());
  EXPECT_TRUE(WireName("1:").hasDrivePrefix());
  EXPECT_FALSE(WireName("C").hasDrivePrefix());
  EXPECT_FALSE(WireName("ab:").hasDrivePrefix());
}

TEST(WireName, BaseNameAfterLastSeparatorOrParenthesis) {
  struct Case {
    const char* name;
    const char* base;
  };
  const Case kCases[] = {
      {"dir/APIERR.ERR.TXT", "APIERR.ERR"},
      {"dir\\ERRP.ERR.BIN", "ERRP.ERR"},
      {"LIB(OUTP.OUT).BIN", "OUTP.OUT)"},
      {"a/b(c\\d.TXT", "d"},
      {"OUT.OUT", "OUT"},
      {"dir/", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.base, WireName(c.name).baseName());
  }
}

// Kind marks in a list text are replaced wherever they stand, and a removed
// mark can join text around it; blanks are decoded after the marks go.
TEST(WireName, ListTexts) {
  EXPECT_EQ(" a.c b.o n", WireName::replaceKindMarks(" a.c.TXT b.o.BIN n.NON", ""));
  EXPECT_EQ(" a.c\n b\n", WireName::replaceKindMarks(" a.c.TXT b.BIN", "\n"));
  EXPECT_EQ(" a.c.x", WireName::replaceKindMarks(" a.TXT.c.x.BIN", ""));
  EXPECT_EQ(" a.TXT", WireName::replaceKindMarks(" a.T.TXTXT", ""));  // not rescanned
  EXPECT_EQ(" x y", WireName::decodeBlanks(WireName::replaceKindMarks(" x%2.TXT0y", "")));
  EXPECT_EQ("", WireName::replaceKindMarks("", "\n"));
  // The dump's form: the first mark of each kind only.
  const WireName::Marks first = WireName::Marks::kFirst;
  EXPECT_EQ("a.c", WireName::replaceKindMarks("a.c.TXT", "", first));
  EXPECT_EQ("a.c.TXT", WireName::replaceKindMarks("a.TXT.c.TXT", "", first));
  EXPECT_EQ("ab", WireName::replaceKindMarks("a.BIN.TXTb", "", first));
  EXPECT_EQ("xE", WireName::replaceKindMarks("x.NONE", "", first));  // not only at the end
}

TEST(WireName, InsidePaths) {
  struct Case {
    const char* path;
    bool inside;
    bool dot_dot;
  };
  const Case kCases[] = {
      {"a/b", true, false},      {"", false, false},       {"/a", false, false},
      {"\\a", false, false},     {"..", false, true},      {"a/..", false, true},
      {"a\\..\\b", false, true}, {"..a/b..", true, false}, {"a/./b", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.inside, isInsidePath(c.path));
    EXPECT_EQ(c.dot_dot, hasDotDot(c.path));
  }
}

}  // namespace
}  // namespace qx
