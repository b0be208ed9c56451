#pragma once
// Test helpers for the client programs: running a built program in a
// directory with extra environment variables and its standard output and
// error captured apart, a real zebServer on a free loopback port, and a
// loopback listener for scripted servers. Every wait is bounded; every
// process started here is ended and reaped when its owner goes away.

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "testing/loopback.h"

namespace qx::testing {

// The path of a program of the build ("zebbuild", "zebServer", ...). Inline:
// QX_BUILD_DIR comes with the qx_testing target (tests and helpers alike).
#ifdef QX_BUILD_DIR
inline std::string builtProgram(const std::string& name) {
  return std::string(QX_BUILD_DIR) + "/" + name;
}
#endif

// Makes `client` and `server` (a build root) below `root` so that a worker
// running as another user can work there: `root` readable by all, the build
// root writable by all with the sticky bit, as a real one is.
void makeClientAndServerDirs(const std::string& root, const std::string& client,
                             const std::string& server);

// What a finished program left behind.
struct ProgramResult {
  int code = -1;  // exit code, 128 + N after signal N, -1 when it timed out
  std::string out, err;
};

// Runs `argv` (argv[0] a path) in `dir` with `env` ("NAME=value") added,
// standard input from the null device; waits at most `timeout_ms` (then the
// program is killed and the code is -1).
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& env = {}, int timeout_ms = 60000);

// A zebServer dispatcher ("-p <port> -localHost" plus `args`) running in
// `dir`; ended with its workers when the object goes away.
class ZebServerProcess {
 public:
  ZebServerProcess() = default;
  ~ZebServerProcess();
  ZebServerProcess(const ZebServerProcess&) = delete;
  ZebServerProcess& operator=(const ZebServerProcess&) = delete;

  // Starts `program` (a zebServer path) and waits (at most 10 s) until
  // it accepts connections on 127.0.0.1. Tries up to three ports.
  bool start(const std::string& program, const std::string& dir,
             const std::vector<std::string>& args = {});
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1@" + std::to_string(port_); }
  std::string output() const;  // its standard output and error

 private:
  platform::Process child_;
  std::string dir_;
  int port_ = -1;
};

// A listening socket on 127.0.0.1 port 0, for a scripted server.
class LoopbackListener {
 public:
  LoopbackListener();
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1@" + std::to_string(port_); }
  // Accepts one connection within `timeout_ms`; invalid when none came.
  platform::UniqueFd accept(int timeout_ms);

 private:
  platform::UniqueFd fd_;
  int port_ = -1;
};

}  // namespace qx::testing
