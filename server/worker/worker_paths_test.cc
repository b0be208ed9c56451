/*
 * Table tests for worker name handling. They check compareReturnCode's condition table from
 * build_event.h, isListingFile's base-name match, WireName::staysInside under kWorkerCheckRules,
 * and lexicallyClean. Each table case runs under SCOPED_TRACE, so a failure names its input.
 */
#include "server/worker/worker_paths.h"

#include <gtest/gtest.h>

#include "protocol/wire_name.h"
#include "server/worker/build_event.h"

namespace qx {
namespace {

TEST(CompareRC, ConditionTable) {
  struct Case {
    int rc;
    const char* cond;
    int good;
    int want;
  };
  // "EQ " with a trailing space is expected to behave like an unknown condition, testing
  // inequality rather than equality.
  const Case cases[] = {
      {0, "EQ", -1, 1},  {4, "EQ", -1, 0},  // good not given counts as 0
      {4, "LT", 8, 1},   {8, "LT", 8, 0},   {8, "LE", 8, 1},  {9, "LE", 8, 0},
      {8, "GE", 8, 1},   {7, "GE", 8, 0},   {9, "GT", 8, 1},  {8, "GT", 8, 0},
      {0, "eq", 0, 0},   {5, "eq", 0, 1},   // any other text tests for inequality
      {0, "NE", 0, 0},   {1, "NE", 0, 1},   {0, "", 0, 0},    {3, "", 0, 1},
      {0, "EQ ", 0, 0},  {-1, "LT", 0, 1},  // -1 compares as a signed number
      {-1, "EQ", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rc) + " " + c.cond + " " + std::to_string(c.good));
    EXPECT_EQ(c.want, compareReturnCode(c.rc, c.cond, c.good));
  }
}

TEST(IsListingFile, BaseNameAfterSuffixDecides) {
  struct Case {
    const char* name;
    int want;
  };
  // "OUT.OUT" with no kind suffix gives 0. "LIB(OUTP.OUT).BIN" gives 0 because the text after '('
  // is "OUTP.OUT)", while "LIB(OUTP.OUT.BIN" matches. "XOUT.OUT" gives 0 because the whole base
  // name must match.
  const Case cases[] = {
      {"OUT.OUT.BIN", 1},     {"OUT.OUT.TXT", 1},      {"OUT.OUT", 0},
      {"dir/APIERR.ERR.TXT", 1}, {"dir\\ERRP.ERR.BIN", 1}, {"LIB(OUTP.OUT).BIN", 0},
      {"LIB(OUTP.OUT.BIN", 1}, {"APIOUT.OUT.NON", 0},   {"out.out.TXT", 0},
      {"XOUT.OUT.TXT", 0},    {"ERR.ERR.MSG", 1},      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, isListingFile(c.name));
  }
  // A null name is checked separately because it cannot go into the string table's SCOPED_TRACE.
  EXPECT_EQ(0, isListingFile(nullptr));
}

TEST(WireNames, OnlyNamesInsideTheBuildDirectoryPass) {
  struct Case {
    const char* name;
    bool inside;
  };
  // The table expects only a whole ".." component to climb out, so "..x" and "a/..b" stay inside.
  // A leading "//", a drive followed by "//", and ".." inside "LIB(...)" are all expected to fail,
  // as are names that are empty, bare or only a suffix.
  const Case cases[] = {
      {"a.c.TXT", true},         {"dir one/a.c.TXT", true},  {"/abs/a.c.TXT", true},
      {"C:\\src\\a.c.TXT", true}, {"LIB(MEM).TXT", true},     {"..x.TXT", true},
      {"a/..b/c.TXT", true},     {"../a.c.TXT", false},      {"a/../../b.TXT", false},
      {"a\\..\\b.TXT", false},   {"//etc/passwd.TXT", false}, {"C://etc/x.BIN", false},
      {"C:\\..\\x.BIN", false},  {"LIB(../x).TXT", false},   {"..", false},
      {".TXT", false},           {"", false},                {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.inside, WireName(c.name).staysInside(kWorkerCheckRules));
  }
}

TEST(WireNames, LexicalCleaning) {
  EXPECT_EQ("/", lexicallyClean("/"));
  EXPECT_EQ("/", lexicallyClean("//./"));
  EXPECT_EQ("/a/b", lexicallyClean("/a//./b/"));
  // ".." is kept rather than resolved, because the cleaning is purely lexical.
  EXPECT_EQ("a/../b", lexicallyClean("./a/../b"));
  EXPECT_EQ(".", lexicallyClean("./"));
}

}  // namespace
}  // namespace qx
