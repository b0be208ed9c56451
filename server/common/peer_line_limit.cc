/*
 * Decides which log lines about peers not logged on may be written, per window opened by the first
 * line after the last summary. admit matches the text to one of at most kKinds kinds and checks
 * that kind's share and the window's total. takeSummaries, once kWindowMs has passed, turns the
 * refused counts into summary lines and empties all state, so it must run before admit.
 */
#include "server/common/peer_line_limit.h"

#include <algorithm>
#include <cctype>

namespace qx {
namespace {

// The text on one line, its runs of blanks and line ends made one blank,
// cut to a length a summary line can show.
std::string example(const std::string& text) {
  constexpr std::size_t kShown = 200;
  std::string out;
  for (char c : text) {
    const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    // Leading blanks are dropped, each run becomes one blank and a trailing one is trimmed: "
    // a\n\n b " gives "a b".
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
    if (out.size() >= kShown) break;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

bool PeerLineLimit::admit(const std::string& peer, const std::string& text,
                          std::uint64_t now_ms) {
  if (!window_open_) {
    window_open_ = true;
    window_start_ms_ = now_ms;
  }
  auto kind = std::find_if(kinds_.begin(), kinds_.end(),
                           [&](const Kind& k) { return k.text == text; });
  if (kind == kinds_.end()) {
    // A text beyond kKinds kinds keeps no text or peer, only the shared count.
    if (kinds_.size() >= kKinds) {
      ++other_left_out_;
      return false;
    }
    kinds_.push_back(Kind{text, peer, 0, 0});
    kind = kinds_.end() - 1;
  }
  kind->last_peer = peer;
  // The kind's share is tested before the total, and last_peer is set even for a refused line, so
  // the summary names the latest peer: 25 lines of one text give 10 written and left_out 15.
  if (kind->written >= kPerKind || written_ >= kInAll) {
    ++kind->left_out;
    return false;
  }
  ++kind->written;
  ++written_;
  return true;
}

std::vector<std::string> PeerLineLimit::takeSummaries(std::uint64_t now_ms) {
  std::vector<std::string> out;
  // With a window opened at 100, now 1099 gives nothing and 1100 gives summaries whose span reads
  // 1000.
  if (!window_open_ || now_ms < window_start_ms_ + kWindowMs) return out;
  const std::string span = std::to_string(now_ms - window_start_ms_);
  for (const Kind& k : kinds_) {
    if (k.left_out == 0) continue;
    out.push_back(std::to_string(k.left_out) +
                  " more lines about refused or failed connections were left out in " + span +
                  " ms, like: Client " + k.last_peer + ": " + example(k.text) + "\n");
  }
  if (other_left_out_ > 0) {
    out.push_back(std::to_string(other_left_out_) +
                  " more lines about refused or failed connections were left out in " + span +
                  " ms, of more than " + std::to_string(kKinds) + " kinds\n");
  }
  window_open_ = false;
  written_ = 0;
  kinds_.clear();
  other_left_out_ = 0;
  return out;
}

bool PeerLineLimit::pending() const {
  if (other_left_out_ > 0) return true;
  return std::any_of(kinds_.begin(), kinds_.end(), [](const Kind& k) { return k.left_out > 0; });
}

}  // namespace qx
