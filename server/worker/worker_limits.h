#pragma once
// The operator's limits on one build, read once from the server's
// environment when the worker starts, before the request's variables are
// set (a client must not be able to lift them with a variable of its own).
//
//   ZEB_CLIENT_IDLE_LIMIT     seconds one wait for the client may last
//   ZEB_MIN_TRANSFER_RATE     bytes a second a receiving phase must average
//                             over the window (0 turns the check off)
//   ZEB_TRANSFER_RATE_WINDOW  that window, in seconds
//   ZEB_MAX_BUILD_OUTPUT      bytes of script output the result carries
//   ZEB_MAX_TIME_LIMIT        minutes: the longest time limit a build gets
//
// A value that is not a decimal number in range is ignored (the default
// holds) and the reason is traced.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

struct WorkerLimits {
  int client_idle_s = 120;
  std::size_t min_transfer_rate = 4096;
  int rate_window_s = 60;
  std::size_t max_build_output = std::size_t{64} << 20;
  int max_time_limit = 0;  // minutes; 0: no cap
};

WorkerLimits readWorkerLimits();

// The time limit a build runs with: the request's, unless the operator's cap
// (0: none) is smaller or the request asks for none (0). A negative request
// (end at the first check) stays.
int appliedTimeLimit(int requested, int cap);

// Head and tail of a capture of `size` bytes that fit `max` bytes: the bytes
// kept from the start and from the end (all of it when it fits).
struct OutputWindow {
  std::size_t head = 0;
  std::size_t tail = 0;
  std::size_t left_out = 0;
};
OutputWindow outputWindow(std::uint64_t size, std::size_t max);

}  // namespace qx
