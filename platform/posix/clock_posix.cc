/*
 * Reads the monotonic clock as milliseconds or seconds and formats the local wall time as a short
 * stamp for trace lines.
 */
#include "platform/clock.h"

#include <time.h>

#include <cstdio>

namespace qx::platform {

std::uint64_t monotonicMillis() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds times 1000 plus the nanoseconds cut to milliseconds: 2 s and 345678901 ns give
  // 2345.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

double monotonicSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string localTimeStamp() {
  // Month names fixed, not from the locale: trace files are read by tools.
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr",
                                          "May", "Jun", "Jul", "Aug",
                                          "Sep", "Oct", "Nov", "Dec"};
  time_t now = ::time(nullptr);
  struct tm tm;
  // A failed conversion or a month outside 0..11 gives an empty stamp instead of an index past
  // kMonths.
  if (::localtime_r(&now, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11)
    return "";
  char buf[32];
  // Each field is taken modulo 100 to fit two digits, giving text such as "Mar 05 09:07:03 " with
  // a trailing space.
  std::snprintf(buf, sizeof buf, "%s %02d %02d:%02d:%02d ", kMonths[tm.tm_mon],
                tm.tm_mday % 100, tm.tm_hour % 100, tm.tm_min % 100,
                tm.tm_sec % 100);
  return buf;
}

}  // namespace qx::platform
