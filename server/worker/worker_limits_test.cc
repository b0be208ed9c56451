/*
 * Table tests for the limit helpers. They cover how ZEB_MAX_BUILD_OUTPUT text is accepted or
 * rejected by readWorkerLimits, how appliedTimeLimit combines a request with a cap, and how
 * outputWindow splits a capture into head, tail and the count left out.
 */
#include "server/worker/worker_limits.h"

#include <gtest/gtest.h>

#include "platform/env.h"

namespace qx {
namespace {

TEST(WorkerLimitValues, ValuesOutOfRangeKeepTheDefault) {
  struct Case {
    const char* value;
    std::size_t want;
  };
  // The expected fallback is taken from a default-constructed WorkerLimits, so the test follows
  // any change to the default.
  const std::size_t def = WorkerLimits().max_build_output;
  // Rejected forms include a leading space, a sign and trailing text, because every character must
  // be a digit. The last two cases sit exactly at the 1 GiB upper bound and one byte past it.
  const Case kCases[] = {
      {"200000", 200000},
      {"", def},
      {"abc", def},
      {"-5", def},
      {" 5000", def},
      {"5000x", def},
      {"100", def},                      // below the smallest cap
      {"99999999999999999999999", def},  // overflows
      {"1073741824", std::size_t{1} << 30},
      {"1073741825", def},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // The variable is set before each call because readWorkerLimits reads the environment afresh
    // every time.
    platform::setEnv("ZEB_MAX_BUILD_OUTPUT", c.value);
    EXPECT_EQ(c.want, readWorkerLimits().max_build_output);
  }
  // The variable is unset afterwards so later tests see the default again.
  platform::unsetEnv("ZEB_MAX_BUILD_OUTPUT");
}

TEST(WorkerLimitValues, TimeCapAppliesToNoLimitAndLargerOnes) {
  struct Case {
    int requested, cap, want;
  };
  // {0, 60, 60} shows that a request for no limit takes the cap, and {-1, 60, -1} shows that a
  // negative request survives a cap.
  const Case kCases[] = {{0, 0, 0},    {30, 0, 30}, {0, 60, 60}, {90, 60, 60},
                         {60, 60, 60}, {5, 60, 5},  {-1, 60, -1}};
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want, appliedTimeLimit(c.requested, c.cap)) << c.requested << " cap " << c.cap;
  }
}

TEST(WorkerLimitValues, OutputWindowKeepsHeadAndTail) {
  struct Case {
    std::uint64_t size;
    std::size_t max, head, tail, left_out;
  };
  const Case kCases[] = {
      {0, 100, 0, 0, 0},
      {100, 100, 100, 0, 0},
      {101, 100, 50, 50, 1},
      {1001, 101, 50, 51, 900},
      {std::uint64_t{5} << 32, 64, 32, 32, (std::size_t{5} << 32) - 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    OutputWindow w = outputWindow(c.size, c.max);
    EXPECT_EQ(c.head, w.head);
    EXPECT_EQ(c.tail, w.tail);
    EXPECT_EQ(c.left_out, w.left_out);
  }
}

}  // namespace
}  // namespace qx
