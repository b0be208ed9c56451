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
//   zeb_server_bench hostile <port> <silent> <trickling> <idle>
//       holds <silent> connections that send nothing, <trickling> that send
//       a byte a second and <idle> more silent ones, then times one real
//       build; prints its round trip and how many hostile connections the
//       server still held
//   zeb_server_bench logon <port> <user> <password> <wrong>
//       <wrong> logons with a wrong password, then at once a good one;
//       prints the good one's round trip
//   zeb_server_bench badframes <port> <count>
//       <count> connections that each send a frame with a wrong magic
// The modes that run a program (runs, parallel, peakrss) print their figures
// on standard error, so the program's own output can be sent elsewhere.
//   zeb_server_bench runs <count> <program> [args...]
//       runs the program <count> times one after another (after a tenth
//       as many warm-up runs) and prints the median and the 99th percentile of its
//       whole run (start to reaped) in milliseconds; a run that exits non-0
//       fails the mode
//   zeb_server_bench parallel <clients> <count> <program> [args...]
//       <clients> loops side by side, each running the program <count>
//       times; prints runs per second over the wall time
//   zeb_server_bench peakrss <pid> <program> [args...]
//       runs the program once while it samples the peak resident size
//       (VmHWM) of every child of process <pid> (the dispatcher's workers)
//       every millisecond; prints the largest in KiB and the run's time
//
// The packet buffer is process-wide, so concurrent clients are processes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "protocol/auth_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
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

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Whether the server still holds `sock` open: nothing to read, no end.
bool stillOpen(int sock) {
  char byte;
  auto r = qx::platform::recvSome(sock, &byte, 1, true);
  return r.ok() && r->state == qx::platform::RecvState::kWouldBlock;
}

int hostile(int port, int silent, int trickling, int idle) {
  std::vector<int> held;
  for (int i = 0; i < silent + trickling + idle; ++i) {
    int s = qx::testing::connectLoopback(port, 30);
    if (s < 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    held.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (int t = 0; t < trickling; ++t) {
    int s = held[static_cast<std::size_t>(silent + t)];
    tricklers.emplace_back([s, &stop] {
      const unsigned char header[] = {0x01, 0xBE, 0xF9, 0x81, 0, 0, 0, 16, 0, 0, 1, 1};
      for (std::size_t i = 0; i < sizeof header && !stop.load(); ++i) {
        (void)qx::platform::sendSome(s, header + i, 1);
        for (int n = 0; n < 10 && !stop.load(); ++n) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = Clock::now();
  qx::testing::BuildOutcome out = qx::testing::runBuildOn(port, "true");
  double ms = millisSince(start);
  stop.store(true);
  for (std::thread& t : tricklers) t.join();
  int open = 0;
  for (int s : held) open += stillOpen(s) ? 1 : 0;
  for (int s : held) qx::CloseSocket(s);
  std::printf("silent=%d trickling=%d idle=%d build_ok=%d delay_ms=%.1f still_held=%d\n", silent,
              trickling, idle, out.got_result && out.success == 1 ? 1 : 0, ms, open);
  return out.got_result ? 0 : 1;
}

int logon(int port, const std::string& user, const std::string& password, int wrong) {
  std::vector<int> socks;
  for (int i = 0; i < wrong; ++i) {
    int s = qx::testing::connectLoopback(port, 30);
    if (s < 0) return 1;
    socks.push_back(s);
    try {
      qx::testing::sendOpening(s, qx::COMM_TYPE_START);
      qx::CommPacket ask(s, 10, nullptr, nullptr);
      qx::AuthPacket(user, "wrong-" + std::to_string(i)).send(s, 1);
    } catch (const qx::QXException& e) {
      std::fprintf(stderr, "wrong logon %d: %s\n", i, e.getMessage());
    }
  }
  qx::testing::Logon good;
  good.user = user;
  good.password = password;
  auto start = Clock::now();
  qx::testing::BuildOutcome out = qx::testing::runBuildOn(port, "true", good);
  double ms = millisSince(start);
  for (int s : socks) qx::CloseSocket(s);
  if (!out.got_result)
    std::fprintf(stderr, "good logon: %s %s\n", out.error.c_str(), out.text.c_str());
  std::printf("wrong=%d build_ok=%d delay_ms=%.1f\n", wrong,
              out.got_result && out.success == 1 ? 1 : 0, ms);
  return out.got_result ? 0 : 1;
}

int badFrames(int port, int count) {
  const unsigned char bad[20] = {0x01, 0xBE, 0xF9, 0x80, 0, 0, 0, 8, 0, 0, 1, 1};
  for (int i = 0; i < count; ++i) {
    int s = qx::testing::connectLoopback(port, 10);
    if (s < 0) return 1;
    (void)qx::platform::sendAll(s, bad, sizeof bad);
    qx::CloseSocket(s);
  }
  return 0;
}

// One whole run of argv; its time in milliseconds, or -1 when it could not
// start or exited non-0. Its output goes to /dev/null.
// Starts argv (argv[0] a path) with this program's environment.
auto startRun(const std::vector<std::string>& argv) {
  qx::platform::LaunchRequest req;
  req.exec_path = argv[0];
  req.argv = argv;
  req.env = qx::platform::currentEnvironment();
  return qx::platform::Process::launch(req);
}

double timedRun(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  auto p = startRun(argv);
  if (!p.ok()) return -1;
  const int rc = p->wait(-1).valueOr(-1);
  const double ms = millisSince(start);
  return rc == 0 ? ms : -1;
}

int runs(int count, const std::vector<std::string>& argv) {
  // A tenth of the runs first (at most 10) warm the caches; a single run
  // (a large transfer) is measured cold of our own runs.
  for (int i = 0; i < std::min(count / 10, 10); ++i) timedRun(argv);
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const double t = timedRun(argv);
    if (t < 0) {
      std::fprintf(stderr, "run %d of %s failed\n", i, argv[0].c_str());
      return 1;
    }
    ms.push_back(t);
  }
  std::fprintf(stderr, "runs=%d median_ms=%.3f p99_ms=%.3f\n", count, percentile(ms, 0.5),
               percentile(ms, 0.99));
  return 0;
}

int parallel(int clients, int count, const std::vector<std::string>& argv) {
  std::atomic<int> failed{0};
  std::vector<std::thread> loops;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    loops.emplace_back([&] {
      for (int i = 0; i < count; ++i) failed += timedRun(argv) < 0 ? 1 : 0;
    });
  }
  for (std::thread& t : loops) t.join();
  const double s = millisSince(start) / 1000.0;
  if (failed != 0) {
    std::fprintf(stderr, "%d runs of %s failed\n", failed.load(), argv[0].c_str());
    return 1;
  }
  std::fprintf(stderr, "runs=%d clients=%d seconds=%.3f runs_per_s=%.1f\n", clients * count,
               clients, s, clients * count / s);
  return 0;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The peak resident size (KiB) of process `pid`, 0 when it is gone.
long peakKib(const std::string& pid) {
  const std::string status = readText("/proc/" + pid + "/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

int peakRss(const std::string& parent, const std::vector<std::string>& argv) {
  auto start = Clock::now();
  auto p = startRun(argv);
  if (!p.ok()) return 1;
  std::map<std::string, long> peaks;
  int rc = qx::platform::kStillRunning;
  // Bounded by the run itself: 1 ms a pass while it lasts.
  while ((rc = p->wait(1).valueOr(-1)) == qx::platform::kStillRunning) {
    std::istringstream kids(readText("/proc/" + parent + "/task/" + parent + "/children"));
    for (std::string kid; kids >> kid;) peaks[kid] = std::max(peaks[kid], peakKib(kid));
  }
  const double ms = millisSince(start);
  long peak = 0;
  for (const auto& [kid, kib] : peaks) peak = std::max(peak, kib);
  std::fprintf(stderr, "peak_rss_kib=%ld workers_seen=%zu run_ms=%.1f rc=%d\n", peak, peaks.size(),
               ms, rc);
  return rc == 0 ? 0 : 1;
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
  if (mode == "hostile" && argc == 6)
    return hostile(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                   std::atoi(argv[5]));
  if (mode == "logon" && argc == 6)
    return logon(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "badframes" && argc == 4) return badFrames(std::atoi(argv[2]), std::atoi(argv[3]));
  auto tail = [&](int from) { return std::vector<std::string>(argv + from, argv + argc); };
  if (mode == "runs" && argc >= 4) return runs(std::max(1, std::atoi(argv[2])), tail(3));
  if (mode == "parallel" && argc >= 5)
    return parallel(std::max(1, std::atoi(argv[2])), std::max(1, std::atoi(argv[3])), tail(4));
  if (mode == "peakrss" && argc >= 4) return peakRss(argv[2], tail(3));
  if (mode == "client" && argc == 4)
    return runBuilds(std::atoi(argv[2]), std::atoi(argv[3])).empty() ? 1 : 0;
  std::fprintf(stderr,
               "usage: %s freeport | latency <port> <builds> | throughput <port> <builds> "
               "<clients> | hostile <port> <silent> <trickling> <idle> | logon <port> <user> "
               "<password> <wrong> | badframes <port> <count> | runs <count> <program> [args...] | "
               "parallel <clients> <count> <program> [args...] | peakrss <pid> <program> "
               "[args...]\n",
               argc > 0 ? argv[0] : "zeb_server_bench");
  return 2;
}
