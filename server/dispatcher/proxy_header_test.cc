// The PROXY header scanner over a table of headers as a balancer sends them
// and as they must not be taken, and the operator's list of balancers.

#include "server/dispatcher/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/common/client_address.h"

namespace qx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 12-byte signature that starts each version 2 header; with the 4 bytes that header() adds, it
// makes the 16-byte fixed part the cases expect.
const Bytes kSig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A version 2 header: signature, version/command, family/transport, the
// length, then `rest`.
Bytes header(std::uint8_t ver_cmd, std::uint8_t fam, const Bytes& rest, int length = -1) {
  Bytes h = kSig;
  // A negative `length` takes the size of `rest`; a given length lets a case claim a size that the
  // bytes after it do not have, as "length over the limit" does with 513 and an empty rest.
  const std::size_t len = length < 0 ? rest.size() : static_cast<std::size_t>(length);
  // The length goes big-endian in two bytes: 513 gives 0x02, then 0x01.
  h.insert(h.end(), {ver_cmd, fam, static_cast<std::uint8_t>(len >> 8),
                     static_cast<std::uint8_t>(len & 0xff)});
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

// 203.0.113.7:40000 -> 10.0.0.1:7000, then a TLV entry (type 0x04, 3 bytes).
const Bytes kV4Rest = {203, 0, 113, 7, 10, 0, 0, 1, 0x9C, 0x40, 0x1B, 0x58, 0x04, 0, 3, 'a', 'b', 'c'};
// The 36-byte IPv6 block: source, then destination (16 bytes each), then two ports, both left at
// zero, so the whole header is 16 + 36 = 52 bytes.
Bytes v6Rest() {
  Bytes r(36, 0);
  r[0] = 0x20, r[1] = 0x01, r[2] = 0x0d, r[3] = 0xb8, r[15] = 0x05;  // 2001:db8::5
  r[31] = 1;                                                         // ::1
  return r;
}
// The opening of a frame (its magic), which is no header at all.
const Bytes kFrameStart = {0x01, 0xBE, 0xF9, 0x81, 0, 0, 0, 40};

TEST(ProxyHeader, ScansHeadersAndRefusesWhatIsNotAccepted) {
  struct Case {
    const char* name;
    Bytes bytes;
    ProxyScan state;
    std::size_t size;    // kHeader: the header's size; kNeedMore: bytes wanted
    std::string source;  // addressText of the source, "" for none
    bool local;
  };
  // 16 fixed bytes plus the 18 of kV4Rest: a 34-byte header.
  Bytes v4 = header(0x21, 0x11, kV4Rest);
  Bytes v4_then_frame = v4;
  v4_then_frame.insert(v4_then_frame.end(), kFrameStart.begin(), kFrameStart.end());
  // A kNeedMore size is the total the scanner wants. Before 16 bytes that is 16. Once the length
  // field is in, it is the whole header: 20 bytes of `v4` want 34. Three bytes of version 1 text
  // want 6.
  const Case cases[] = {
      {"IPv4 with a TLV entry", v4, ProxyScan::kHeader, 16 + kV4Rest.size(), "203.0.113.7", false},
      {"the packet after it is not part of it", v4_then_frame, ProxyScan::kHeader,
       16 + kV4Rest.size(), "203.0.113.7", false},
      {"IPv6", header(0x21, 0x21, v6Rest()), ProxyScan::kHeader, 52, "2001:db8::5", false},
      {"LOCAL: the balancer's own check", header(0x20, 0x00, {}), ProxyScan::kHeader, 16, "", true},
      {"LOCAL ignores its addresses", header(0x20, 0x11, kV4Rest), ProxyScan::kHeader,
       16 + kV4Rest.size(), "", true},
      {"PROXY, unspecified family", header(0x21, 0x00, {}), ProxyScan::kHeader, 16, "", false},
      {"a frame", kFrameStart, ProxyScan::kNone, 0, "", false},
      {"nothing yet", {}, ProxyScan::kNeedMore, 16, "", false},
      {"part of the signature", Bytes(kSig.begin(), kSig.begin() + 5), ProxyScan::kNeedMore, 16,
       "", false},
      {"signature then a wrong byte", {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x52},
       ProxyScan::kNone, 0, "", false},
      {"fixed part in, addresses missing", Bytes(v4.begin(), v4.begin() + 20), ProxyScan::kNeedMore,
       16 + kV4Rest.size(), "", false},
      {"length over the limit", header(0x21, 0x11, {}, 513), ProxyScan::kInvalid, 0, "", false},
      {"IPv4 block cut short", header(0x21, 0x11, Bytes(8, 1)), ProxyScan::kInvalid, 0, "", false},
      {"IPv6 block cut short", header(0x21, 0x21, Bytes(12, 1)), ProxyScan::kInvalid, 0, "", false},
      {"version 1", header(0x11, 0x11, kV4Rest), ProxyScan::kInvalid, 0, "", false},
      {"unknown command", header(0x22, 0x11, kV4Rest), ProxyScan::kInvalid, 0, "", false},
      {"unknown family", header(0x21, 0x41, kV4Rest), ProxyScan::kInvalid, 0, "", false},
      {"version 1 text", {'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '4'}, ProxyScan::kInvalid, 0,
       "", false},
      {"start of version 1 text", {'P', 'R', 'O'}, ProxyScan::kNeedMore, 6, "", false},
  };
  // SCOPED_TRACE puts the case name on every failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyHeader h = scanProxyHeader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.state, h.state);
    EXPECT_EQ(c.size, h.size);
    // A missing source compares as "", so a case with no source and a result with none agree.
    EXPECT_EQ(c.source, h.source ? addressText(*h.source) : "");
    EXPECT_EQ(c.local, h.local);
    // A problem text must be present exactly when the state is kInvalid; it is printed when the
    // check fails.
    EXPECT_EQ(c.state == ProxyScan::kInvalid, !h.problem.empty()) << h.problem;
  }
}

TEST(ProxyHeader, EveryCutOfAHeaderAsksForMoreUntilItIsWhole) {
  const Bytes whole = header(0x21, 0x21, v6Rest());
  // Every prefix from 0 to 51 bytes of the 52-byte header must ask for more, never give kNone or
  // kInvalid, and want more than it has but no more than 52.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    ProxyHeader h = scanProxyHeader(whole.data(), n);
    ASSERT_EQ(ProxyScan::kNeedMore, h.state) << n;
    ASSERT_GT(h.size, n);
    ASSERT_LE(h.size, whole.size());
  }
}

TEST(ProxyHeader, TrustedBalancersByAddressAndRange) {
  std::vector<AddressRange> ranges;
  std::string bad;
  // Commas, blanks and tabs all separate entries, and the trailing comma adds no fifth range.
  ASSERT_TRUE(parseAddressRanges("127.0.0.1, 10.1.0.0/16 ::1\t2001:db8::/32,", &ranges, &bad));
  ASSERT_EQ(4u, ranges.size());
  struct Case {
    const char* address;
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},      {"127.0.0.2", false},   {"10.1.255.3", true},
      {"10.2.0.1", false},      {"::1", true},          {"::2", false},
      {"2001:db8:ff::9", true}, {"2001:db9::1", false}, {"::ffff:127.0.0.1", true},
      {"::ffff:10.2.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::optional<platform::PeerAddr> a = platform::parseNumericAddress(c.address);
    // ASSERT stops the case before *a would read an empty optional.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(c.trusted, addressInRanges(*a, ranges));
  }
  // A /0 range trusts every address of its family.
  ASSERT_TRUE(parseAddressRanges("0.0.0.0/0", &ranges, &bad));
  EXPECT_TRUE(addressInRanges(*platform::parseNumericAddress("192.0.2.1"), ranges));
  // 2001:db8::1 matched the first list's 2001:db8::/32. Its refusal here shows that the second
  // parse replaced the list rather than adding to it.
  EXPECT_FALSE(addressInRanges(*platform::parseNumericAddress("2001:db8::1"), ranges));

  for (const char* wrong : {"balancer.example", "10.0.0.1/33", "::1/129", "10.0.0.1/", "10.0.0/8",
                            "10.0.0.1/8x"}) {
    SCOPED_TRACE(wrong);
    // Each wrong entry follows a good one; parsing must fail and `bad` must name exactly the wrong
    // entry.
    EXPECT_FALSE(parseAddressRanges(std::string("127.0.0.1,") + wrong, &ranges, &bad));
    EXPECT_EQ(wrong, bad);
  }
}

}  // namespace
}  // namespace qx
