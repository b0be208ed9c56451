#pragma once
// Clocks of the common runtime: a monotonic millisecond count for timers and
// the local wall-clock time for trace lines.

#include <cstdint>
#include <string>

namespace qx::platform {

// Milliseconds of a monotonic clock (never goes back; unrelated to the date).
std::uint64_t monotonicMillis();
// Seconds of the same clock, with sub-millisecond resolution.
double monotonicSeconds();

// The current local time as "Mon DD HH:MM:SS " (16 characters: month name,
// two-digit day, time, one trailing blank); "" when the time is unavailable.
std::string localTimeStamp();

}  // namespace qx::platform
