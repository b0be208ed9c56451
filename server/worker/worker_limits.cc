/*
 * Reads the operator's per-build limits from environment variables and provides two small helpers
 * that apply them: one picks a build's effective time limit and one splits oversized script output
 * into a kept head and tail. readWorkerLimits starts from WorkerLimits' defaults. It passes each
 * variable through readNumber, which keeps the default whenever the text is not a decimal number
 * in the allowed range. Each result is then narrowed to its field's type, which is safe because
 * every upper bound fits that type.
 */
#include "server/worker/worker_limits.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "common/trace.h"
#include "platform/env.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldw";

// A decimal number from `lo` to `hi`, or the fallback (traced) when the
// variable is set to anything else.
std::uint64_t readNumber(const char* name, std::uint64_t fallback, std::uint64_t lo,
                         std::uint64_t hi) {
  std::optional<std::string> text = platform::getEnv(name);
  // An unset or empty variable keeps the fallback without a trace; only text that was actually
  // given and rejected is reported.
  if (!text || text->empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : *text) {
    // The digit test short-circuits before `c - '0'` is used. The overflow test rejects when
    // value*10 + digit would exceed `hi`, without ever computing it. With hi = 1073741824,
    // "1073741824" passes at its last digit (107374182 is not above 107374181... wait, (hi-4)/10 =
    // 107374182), while "1073741825" fails because (hi-5)/10 = 107374181 < 107374182.
    if (c < '0' || c > '9' || value > (hi - (c - '0')) / 10) {
      QX_TRACE(kTraceSource, "%s='%s' is not a number from %llu to %llu; using %llu", name,
               text->c_str(), static_cast<unsigned long long>(lo),
               static_cast<unsigned long long>(hi), static_cast<unsigned long long>(fallback));
      return fallback;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The lower bound can only be checked once all digits are read, so "100" for a cap of 1024 fails
  // here rather than in the loop.
  if (value < lo) {
    QX_TRACE(kTraceSource, "%s='%s' is below %llu; using %llu", name, text->c_str(),
             static_cast<unsigned long long>(lo), static_cast<unsigned long long>(fallback));
    return fallback;
  }
  return value;
}

constexpr std::uint64_t kIntMax = std::numeric_limits<int>::max();
// Room for the result's other texts within the largest packet a peer takes.
constexpr std::uint64_t kMaxOutputCap = std::uint64_t{1} << 30;
// The omitted-bytes line is worth showing only between parts of some size.
constexpr std::uint64_t kMinOutputCap = 1024;

}  // namespace

WorkerLimits readWorkerLimits() {
  WorkerLimits limits;
  // The upper bound kIntMax / 1000 keeps the value times 1000 within an int.
  limits.client_idle_s = static_cast<int>(
      readNumber("ZEB_CLIENT_IDLE_LIMIT", limits.client_idle_s, 1, kIntMax / 1000));
  limits.min_transfer_rate = static_cast<std::size_t>(
      readNumber("ZEB_MIN_TRANSFER_RATE", limits.min_transfer_rate, 0, kIntMax));
  limits.rate_window_s =
      static_cast<int>(readNumber("ZEB_TRANSFER_RATE_WINDOW", limits.rate_window_s, 1, 24 * 3600));
  limits.max_build_output = static_cast<std::size_t>(
      readNumber("ZEB_MAX_BUILD_OUTPUT", limits.max_build_output, kMinOutputCap, kMaxOutputCap));
  limits.max_time_limit =
      static_cast<int>(readNumber("ZEB_MAX_TIME_LIMIT", limits.max_time_limit, 0, kIntMax));
  return limits;
}

int appliedTimeLimit(int requested, int cap) {
  // Any non-positive cap means no cap, so the request passes through unchanged, including 0 and
  // negative values.
  if (cap <= 0) return requested;
  // A negative request is neither 0 nor above a positive cap, so it falls through and is kept.
  if (requested == 0 || requested > cap) return cap;
  return requested;
}

OutputWindow outputWindow(std::uint64_t size, std::size_t max) {
  OutputWindow w;
  if (size <= max) {
    w.head = static_cast<std::size_t>(size);
    return w;
  }
  // For an odd max, the extra byte goes to the tail: max 101 gives head 50 and tail 51, and size
  // 1001 leaves 900 out.
  w.head = max / 2;
  w.tail = max - w.head;
  // The subtraction is done on the 64-bit size before narrowing, so sizes above 2^32 are counted
  // in full.
  w.left_out = static_cast<std::size_t>(size - max);
  return w;
}

}  // namespace qx
