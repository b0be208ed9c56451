#include "server/common/peer_line_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A flood of one kind of line is cut to its share, but never keeps another
// kind out; the peer does not make a kind of its own; each kind's count
// comes in a summary line of its own once the second is over.
TEST(PeerLineLimit, EachKindHasItsOwnShareAndItsOwnSummary) {
  PeerLineLimit limit;
  const std::string flood = "\nZEBE-015\nAn internal error occurred.\n\n  Expecting: 1\n";
  int flood_written = 0;
  for (int i = 0; i < 25; ++i) {
    // Many addresses, one text: one kind.
    if (limit.admit("192.0.2." + std::to_string(i), flood, 100 + i)) ++flood_written;
  }
  EXPECT_EQ(static_cast<int>(PeerLineLimit::kPerKind), flood_written);
  // A line of another kind still goes out, then it too is cut to its share.
  int other_written = 0;
  for (int i = 0; i < 12; ++i) {
    if (limit.admit("198.51.100.1", "the logon of JOE failed.\n", 200 + i)) ++other_written;
  }
  EXPECT_EQ(static_cast<int>(PeerLineLimit::kPerKind), other_written);
  EXPECT_TRUE(limit.pending());
  // Nothing is summed up before the second is over.
  EXPECT_TRUE(limit.takeSummaries(1099).empty());
  std::vector<std::string> lines = limit.takeSummaries(1100);
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(contains(lines[0], "15 more lines about refused or failed connections were left "
                                 "out in 1000 ms, like: Client 192.0.2.24: ZEBE-015 An internal "
                                 "error occurred. Expecting: 1\n"))
      << lines[0];
  EXPECT_TRUE(contains(lines[1], "2 more lines")) << lines[1];
  EXPECT_TRUE(contains(lines[1], "Client 198.51.100.1: the logon of JOE failed.\n")) << lines[1];
  EXPECT_FALSE(limit.pending());
  // A new second: the kind goes out again.
  EXPECT_TRUE(limit.admit("192.0.2.1", flood, 1200));
}

// Many kinds at once: a bound in all, and kinds beyond those told apart
// share one count.
TEST(PeerLineLimit, ManyKindsAreBoundedInAll) {
  struct Case {
    const char* name;
    std::size_t kinds;
    std::uint64_t written;
    std::size_t summaries;
  };
  const Case kCases[] = {
      {"kinds within the bound", 4, 4 * PeerLineLimit::kPerKind, 0},
      {"more lines than the bound in all", PeerLineLimit::kKinds, PeerLineLimit::kInAll,
       PeerLineLimit::kKinds - PeerLineLimit::kInAll / PeerLineLimit::kPerKind},
      {"more kinds than are told apart", PeerLineLimit::kKinds + 5, PeerLineLimit::kInAll,
       PeerLineLimit::kKinds - PeerLineLimit::kInAll / PeerLineLimit::kPerKind + 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PeerLineLimit limit;
    std::uint64_t written = 0;
    // Kind by kind, each as often as its share allows.
    for (std::size_t k = 0; k < c.kinds; ++k) {
      for (std::uint64_t i = 0; i < PeerLineLimit::kPerKind; ++i) {
        if (limit.admit("203.0.113.9", "bad frame " + std::to_string(k) + "\n", 10)) ++written;
      }
    }
    EXPECT_EQ(c.written, written);
    std::vector<std::string> lines = limit.takeSummaries(10 + PeerLineLimit::kWindowMs);
    EXPECT_EQ(c.summaries, lines.size());
    if (c.kinds > PeerLineLimit::kKinds) {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(contains(lines.back(), "50 more lines about refused or failed connections were "
                                         "left out in 1000 ms, of more than 16 kinds\n"))
          << lines.back();
    }
  }
}

}  // namespace
}  // namespace qx
