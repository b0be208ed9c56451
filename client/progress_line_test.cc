/*
 * Checks progressText against a table of cases covering a known size, an unknown size, hours left,
 * a finished transfer, zero elapsed time and a trimmed name. For each case, the exact text is
 * compared and its length is confirmed to stay within the width.
 */
#include "client/progress_line.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::client {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ProgressText, ShowsBytesRateAndTimeLeftWithinTheWidth) {
  struct Case {
    const char* name;
    std::string file;
    std::uint64_t done, total;
    double seconds;
    std::size_t width;
    std::string want;
  };
  const Case kCases[] = {
      {"sent, size known", "big.iso", 30 * kMiB, 300 * kMiB, 10, 79,
       "big.iso  30.0 MiB of 300.0 MiB  3.0 MiB/s  1:30 left"},
      {"received, no size", "out/lib.a", 1536, 0, 2, 79, "out/lib.a  1.5 KiB  768 B/s"},
      {"hours left", "x", 1 * kMiB, 8000 * kMiB, 1, 79,
       "x  1.0 MiB of 7.8 GiB  1.0 MiB/s  2:13:19 left"},
      {"done", "x", 5, 5, 1, 79, "x  5 B of 5 B  5 B/s"},
      {"no time yet", "x", 5, 10, 0, 79, "x  5 B of 10 B"},
      // A long name gives way from the left, so its end stays visible.
      {"long name", "a/very/long/path/to/the/file.o", 2048, 0, 1, 32,
       "...he/file.o  2.0 KiB  2.0 KiB/s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A case with zero seconds has no rate and no time left, so only the byte figures follow the
    // name.
    const std::string text = progressText(c.file, c.done, c.total, c.seconds, c.width);
    EXPECT_EQ(c.want, text);
    EXPECT_LE(text.size(), c.width);
  }
}

}  // namespace
}  // namespace qx::client
