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
  EXPECT_EQ(
      "build start=2026-12-12T23:01:02Z peer=127.0.0.1 user=JOE pid=4242 "
      "dir=\"/var/lib/zebserver/my dir\" command=\"make all\" success=1 seconds=1.250 "
      "bytes_in=1024 bytes_out=52311\n",
      formatBuildRecord(r));
  // A session that broke before its result: no directory, no success.
  BuildRecord broken;
  broken.start = r.start;
  EXPECT_EQ(
      "build start=2026-12-12T23:01:02Z peer=\"\" user=\"\" pid=0 dir=\"\" command=\"\" "
      "success=0 seconds=0.000 bytes_in=0 bytes_out=0\n",
      formatBuildRecord(broken));
}

TEST(BuildRecord, AddressesInTheirShortTextForm) {
  struct Case {
    int family;
    std::vector<unsigned char> bytes;
    std::string want;
  };
  const int v4 = platform::kFamilyInet;
  const int v6 = platform::kFamilyInet6;
  const Case kCases[] = {
      {v4, {127, 0, 0, 1}, "127.0.0.1"},
      {v6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {v6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
      {v6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      // The longest run of zeros is the one shortened; a single zero is not.
      {v6, {0x20, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, "2001:0:1::1:0"},
      {v6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      {v6, {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6},
       "2001:db8:1:2:3:4:5:6"},
      {0, {1, 2, 3, 4}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    platform::PeerAddr address;
    address.family = c.family;
    std::copy(c.bytes.begin(), c.bytes.end(), address.bytes.begin());
    EXPECT_EQ(c.want, addressText(address));
  }
}

TEST(BuildRecord, TimeStampIsUtcIso8601) {
  const std::string t = utcTimeStamp();
  ASSERT_EQ(20u, t.size()) << t;
  EXPECT_EQ('T', t[10]);
  EXPECT_EQ('Z', t[19]);
  EXPECT_EQ("20", t.substr(0, 2));
}

}  // namespace
}  // namespace qx
