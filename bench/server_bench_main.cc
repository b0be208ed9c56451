// zeb_server_bench: times trivial builds (command "true", no files, no
// logon) through a running zebServer on a loopback port.
//
//   zeb_server_bench freeport
//   zeb_server_bench latency <port> <builds>
//       builds one after another; prints the median and the 99th percentile
//       of the round trip (connect to end of session) in milliseconds
//   zeb_server_bench throughput <port> <builds> <clients>
//       <clients> processes of this program share <builds> builds; prints
//       builds per second over the wall time of the whole run
//
// The packet buffer is process-wide, so concurrent clients are processes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "testing/server_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `count` builds; the round trips in milliseconds, or empty on failure.
std::vector<double> runBuilds(int port, int count) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    qx::testing::BuildOutcome out = qx::testing::runBuildOn(port, "true");
    double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!out.got_result || out.success != 1) {
      std::fprintf(stderr, "build %d failed: %s %s\n", i, out.error.c_str(), out.text.c_str());
      return {};
    }
    ms.push_back(took);
  }
  return ms;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

int latency(int port, int builds) {
  runBuilds(port, std::min(builds, 20));  // warm up
  std::vector<double> ms = runBuilds(port, builds);
  if (ms.empty()) return 1;
  std::printf("builds=%d median_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", builds, percentile(ms, 0.5),
              percentile(ms, 0.99), percentile(ms, 1.0));
  return 0;
}

int throughput(int port, int builds, int clients) {
  qx::platform::Result<std::string> own = qx::platform::ownExecutablePath(4096);
  if (!own.ok()) return 1;
  const std::string self = *own;
  int per = builds / clients;
  std::vector<qx::platform::Process> procs;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    qx::platform::LaunchRequest req;
    req.argv = {self, "client", std::to_string(port), std::to_string(per)};
    req.env = qx::platform::currentEnvironment();
    auto out = qx::platform::Process::launch(req);
    if (!out.ok()) return 1;
    procs.push_back(std::move(out).value());
  }
  int failed = 0;
  for (qx::platform::Process& p : procs) failed += p.wait(-1).valueOr(-1) != 0;
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed != 0) {
    std::fprintf(stderr, "%d clients failed\n", failed);
    return 1;
  }
  std::printf("builds=%d clients=%d seconds=%.3f builds_per_s=%.1f\n", per * clients, clients, s,
              per * clients / s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "freeport") {
    std::printf("%d\n", qx::testing::freeLoopbackPort());
    return 0;
  }
  if (mode == "latency" && argc == 4) return latency(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "throughput" && argc == 5)
    return throughput(std::atoi(argv[2]), std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
  if (mode == "client" && argc == 4)
    return runBuilds(std::atoi(argv[2]), std::atoi(argv[3])).empty() ? 1 : 0;
  std::fprintf(stderr,
               "usage: %s freeport | latency <port> <builds> | throughput <port> <builds> "
               "<clients>\n",
               argc > 0 ? argv[0] : "zeb_server_bench");
  return 2;
}
