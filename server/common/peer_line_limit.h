#pragma once
// The limit on log lines about connections whose peer has not logged on:
// any peer can make such lines as fast as it can connect, so they are
// counted in windows of one second. Each kind of line (its text, the peer
// left out, so a crowd of addresses cannot multiply one kind) is written at
// most kPerKind times in a window, and at most kInAll lines go out in a
// window in all. The lines left out are counted per kind, and each kind's
// count goes out in one summary line when its window is over. A flood of one
// kind therefore never hides a line of another kind.
//
// At most kKinds kinds are told apart in a window; lines of further kinds
// share one count. Time is passed in (milliseconds of a monotonic clock),
// so the rules can be checked without waiting.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

class PeerLineLimit {
 public:
  static constexpr std::uint64_t kPerKind = 10;
  static constexpr std::uint64_t kInAll = 50;
  static constexpr std::size_t kKinds = 16;
  static constexpr std::uint64_t kWindowMs = 1000;

  // Whether the line `text` about `peer` may be written at `now_ms`; when
  // not, it is counted. Call takeSummaries first, so a window that is over
  // is closed.
  bool admit(const std::string& peer, const std::string& text, std::uint64_t now_ms);

  // When the window is over at `now_ms`: one summary line per kind with
  // lines left out (with the count, the window's length and an example),
  // and a new window. Empty otherwise.
  std::vector<std::string> takeSummaries(std::uint64_t now_ms);

  // Whether counted lines wait for their summary.
  bool pending() const;

 private:
  struct Kind {
    std::string text;
    std::string last_peer;
    std::uint64_t written = 0;
    std::uint64_t left_out = 0;
  };
  std::uint64_t window_start_ms_ = 0;
  bool window_open_ = false;
  std::uint64_t written_ = 0;
  std::vector<Kind> kinds_;
  std::uint64_t other_left_out_ = 0;
};

}  // namespace qx
