// Times whole build sessions over loopback TCP: a worker session in a forked
// child, the client played here through the protocol library. Prints the
// median and the 90th percentile of
//   - a trivial session (command "true", no files),
//   - a session with 100 small input files,
// each measured from the fork to the worker's answer to the client's
// COMM_TYPE_END (so the fork of the worker is included), and the exchange
// alone from the worker's first packet to that answer.
//
// Usage: session_bench [iterations]   (default 200)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testing/session_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using qx::worker_testing::Client;
using qx::worker_testing::Request;
using qx::worker_testing::SessionProcess;

struct Times {
  std::vector<double> total_ms;
  std::vector<double> exchange_ms;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

bool runOnce(const std::string& start, const Request& req,
             const std::map<std::string, std::string>& files, Times& t) {
  auto began = Clock::now();
  SessionProcess session(start, "bench", /*loopback=*/true);
  Client client(session.fd());
  qx::WaitReadable(qx::worker_testing::kWaitSeconds, session.fd(), -1, nullptr);
  auto first = Clock::now();
  if (!client.sendRequest(req, files)) {
    std::fprintf(stderr, "session aborted: %s\n", client.abortText().c_str());
    return false;
  }
  auto res = client.result();
  if (!res || res->success != 1) {
    std::fprintf(stderr, "build failed: %s\n", res ? res->builderMessages.c_str() : "no result");
    return false;
  }
  if (!client.end()) return false;
  auto done = Clock::now();
  if (session.waitExit() != 0) return false;
  t.total_ms.push_back(ms(done - began));
  t.exchange_ms.push_back(ms(done - first));
  return true;
}

void report(const char* what, const Times& t) {
  std::printf("%-28s total  median %8.3f ms  p90 %8.3f ms\n", what,
              percentile(t.total_ms, 0.5), percentile(t.total_ms, 0.9));
  std::printf("%-28s exchange median %6.3f ms  p90 %8.3f ms\n", "",
              percentile(t.exchange_ms, 0.5), percentile(t.exchange_ms, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::filesystem::path start = std::filesystem::temp_directory_path() /
                                ("qx-session-bench-" + std::to_string(qx::platform::processId()));
  std::filesystem::create_directories(start);

  Request trivial;
  trivial.script = "true";

  Request many;
  many.script = "true";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "src/f%03d.c.TXT", i);
    many.inputs.push_back(name);
    files[name] = std::string(100, static_cast<char>('a' + i % 26)) + "\n";
  }

  Times t1, t2;
  bool ok = true;
  for (int i = 0; i < iterations && ok; ++i) ok = runOnce(start.string(), trivial, {}, t1);
  for (int i = 0; i < iterations && ok; ++i) ok = runOnce(start.string(), many, files, t2);
  std::error_code ec;
  std::filesystem::remove_all(start, ec);
  if (!ok) return 1;
  std::printf("%d sessions each, loopback TCP\n", iterations);
  report("trivial (true, no files)", t1);
  report("100 input files of 101 B", t2);
  return 0;
}
