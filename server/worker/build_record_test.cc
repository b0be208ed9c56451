/*
 * Tests the build log line: recordValue's quoting rules case by case, the whole line's field order
 * for a filled and for a default record, and the shape of utcTimeStamp. Each table case runs under
 * SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "server/worker/build_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qx {
namespace {

TEST(BuildRecord, ValuesWithBlanksQuotesOrControlsAreQuotedAndEscaped) {
  struct Case {
    std::string value;
    std::string want;
  };
  // '=' and '/' are not special, so "/tmp/a=b" stays bare; the last case shows that UTF-8 bytes
  // pass through unescaped and unquoted.
  const Case kCases[] = {
      {"make", "make"},
      {"/tmp/a=b", "/tmp/a=b"},
      {"", "\"\""},
      {"make all", "\"make all\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      // A line end inside a command must not end the log line.
      {"one\ntwo\r\t", "\"one\\ntwo\\r\\t\""},
      {std::string("x\x01y\x7f", 4), "\"x\\x01y\\x7f\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.want, recordValue(c.value));
  }
}

TEST(BuildRecord, LineHoldsEveryFieldInOrder) {
  BuildRecord r;
  r.start = "2026-12-12T23:01:02Z";
  r.peer = "127.0.0.1";
  r.user = "JOE";
  r.pid = 4242;
  r.build_dir = "/var/lib/zebserver/my dir";
  r.command = "make all";
  r.success = true;
  r.seconds = 1.25;
  r.bytes_in = 1024;
  r.bytes_out = 52311;
  // Only the values with a blank (dir and command) are quoted; seconds 1.25 prints as 1.250.
  EXPECT_EQ(
      "build start=2026-12-12T23:01:02Z peer=127.0.0.1 user=JOE pid=4242 "
      "dir=\"/var/lib/zebserver/my dir\" command=\"make all\" success=1 seconds=1.250 "
      "bytes_in=1024 bytes_out=52311\n",
      formatBuildRecord(r));
  // A session that broke before its result: no directory, no success.
  BuildRecord broken;
  broken.start = r.start;
  // A default record's empty strings each show as "", while pid, success and the byte counts show
  // as 0.
  EXPECT_EQ(
      "build start=2026-12-12T23:01:02Z peer=\"\" user=\"\" pid=0 dir=\"\" command=\"\" "
      "success=0 seconds=0.000 bytes_in=0 bytes_out=0\n",
      formatBuildRecord(broken));
}

TEST(BuildRecord, TimeStampIsUtcIso8601) {
  const std::string t = utcTimeStamp();
  // "YYYY-MM-DDTHH:MM:SSZ" has 20 characters, with 'T' at index 10 and 'Z' at 19; the "20" prefix
  // holds only for the years 2000 to 2099.
  ASSERT_EQ(20u, t.size()) << t;
  EXPECT_EQ('T', t[10]);
  EXPECT_EQ('Z', t[19]);
  EXPECT_EQ("20", t.substr(0, 2));
}

}  // namespace
}  // namespace qx
