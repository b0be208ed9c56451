/*
 * Formats and draws a single in-place status line for a file transfer. progressText builds the
 * text: the bytes moved, the total when known, the rate, and the time left, with the name trimmed
 * to fit the width. ProgressLine receives transfer callbacks. It starts its clock at the first
 * progress call of a transfer, waits kQuietMs before drawing, and throttles redraws to kRedrawMs.
 * transferEnded erases a drawn line and resets the state so that the next transfer starts its own
 * clock.
 */
#include "client/progress_line.h"

#include "platform/clock.h"
#include "protocol/wire_name.h"

namespace qx::client {

namespace {

// Shown only for a file that takes longer than this.
constexpr std::uint64_t kQuietMs = 1000;
// Redrawn at most this often.
constexpr std::uint64_t kRedrawMs = 200;
// Fits a terminal of 80 columns without wrapping.
constexpr std::size_t kWidth = 79;

std::string bytesText(double bytes) {
  const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::string durationText(double seconds) {
  // Rounds to the nearest second. For example, 7999 seconds gives "2:13:19", and 90 seconds gives
  // "1:30".
  const auto s = static_cast<std::uint64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

}  // namespace

std::string progressText(const std::string& name, std::uint64_t done, std::uint64_t total,
                         double seconds, std::size_t width) {
  std::string figures = "  " + bytesText(static_cast<double>(done));
  if (total != 0) figures += " of " + bytesText(static_cast<double>(total));
  if (seconds > 0) {
    const double rate = static_cast<double>(done) / seconds;
    figures += "  " + bytesText(rate) + "/s";
    // The time left needs a known total still ahead and a positive rate, so a finished or stalled
    // transfer never divides by zero.
    if (total > done && rate > 0) {
      figures += "  " + durationText(static_cast<double>(total - done) / rate) + " left";
    }
  }
  std::string shown = name;
  // Figures wider than `width` leave no room, so the name vanishes. With a width of 32 and 20
  // columns of figures, 12 columns remain: "..." plus the name's last 9 characters.
  const std::size_t room = width > figures.size() ? width - figures.size() : 0;
  if (shown.size() > room) {
    shown = room > 3 ? "..." + shown.substr(shown.size() - (room - 3)) : shown.substr(0, room);
  }
  return shown + figures;
}

void ProgressLine::transferProgress(const std::string& name, std::uint64_t done,
                                    std::uint64_t total) {
  if (!enabled_) return;
  const std::uint64_t now = platform::monotonicMillis();
  if (!active_) {
    active_ = true;
    start_ms_ = now;
  }
  // drawn_ is false before the first draw, so only the quiet period delays that first draw.
  if (now - start_ms_ < kQuietMs || (drawn_ && now - drawn_ms_ < kRedrawMs)) return;
  const std::string shown = WireName(name).withBlanks().withoutKind().text();
  const double seconds = static_cast<double>(now - start_ms_) / 1000.0;
  // "\033[K" clears what a longer line before left on the right.
  std::fprintf(out_, "\r%s\033[K", progressText(shown, done, total, seconds, kWidth).c_str());
  std::fflush(out_);
  drawn_ = true;
  drawn_ms_ = now;
}

void ProgressLine::transferEnded(const std::string&) {
  if (drawn_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
  // Cleared even when nothing was drawn, so the next transfer's quiet period starts from its own
  // first callback.
  active_ = false;
  drawn_ = false;
}

}  // namespace qx::client
