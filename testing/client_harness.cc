#include "testing/client_harness.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/socket.h"
#include "testing/temp_dir.h"

namespace qx::testing {

namespace {

std::string quoted(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') {
      r += "'\\''";
    } else {
      r += c;
    }
  }
  return r + "'";
}

bool connectsOn(int port) {
  std::vector<platform::ResolvedAddr> addrs;
  if (platform::resolve("127.0.0.1", std::to_string(port).c_str(), platform::kFamilyInet, false,
                        &addrs) != 0 ||
      addrs.empty()) {
    return false;
  }
  int err = 0;
  int fd = platform::createSocket(addrs[0].family, addrs[0].socktype, addrs[0].protocol, &err);
  if (fd < 0) return false;
  bool ok = platform::connectTo(fd, addrs[0]) == 0;
  platform::closeSocket(fd);
  return ok;
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& env, int timeout_ms) {
  // The shell only places the program: cd, environment, redirections.
  TempDir capture;
  std::string cmd = "cd " + quoted(dir) + " && exec env";
  for (const std::string& e : env) (cmd += ' ') += quoted(e);
  for (const std::string& a : argv) (cmd += ' ') += quoted(a);
  cmd += " </dev/null >" + quoted(capture.file("out")) + " 2>" + quoted(capture.file("err"));
  platform::Child child;
  ProgramResult r;
  if (child.spawn({"/bin/sh", "-c", cmd}, 2) != 0) return r;
  int code = -1;
  if (child.wait(timeout_ms, code) != platform::Child::Wait::kEnded) {
    child.killGroup(1000);
    code = -1;
  }
  r.code = code;
  r.out = readFile(capture.file("out"));
  r.err = readFile(capture.file("err"));
  return r;
}

int unusedLoopbackPort() {
  LoopbackListener l;
  return l.port();
}

ZebServerProcess::~ZebServerProcess() {
  if (child_.running()) child_.killGroup(2000);
}

bool ZebServerProcess::start(const std::string& zebServer, const std::string& dir,
                             const std::vector<std::string>& args) {
  dir_ = dir;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = unusedLoopbackPort();
    if (port_ < 0) return false;
    std::string cmd = "cd " + quoted(dir) + " && exec " + quoted(zebServer) +
                      " -p " + std::to_string(port_) + " -localHost";
    for (const std::string& a : args) (cmd += ' ') += quoted(a);
    cmd += " </dev/null >server.out 2>&1";
    if (child_.spawn({"/bin/sh", "-c", cmd}, 2) != 0) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      int code = 0;
      if (child_.wait(0, code) == platform::Child::Wait::kEnded) break;  // port taken?
      if (connectsOn(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (child_.running()) child_.killGroup(1000);
  }
  return false;
}

std::string ZebServerProcess::output() const { return readFile(dir_ + "/server.out"); }

LoopbackListener::LoopbackListener() {
  std::vector<platform::ResolvedAddr> addrs;
  if (platform::resolve("127.0.0.1", "0", platform::kFamilyInet, true, &addrs) != 0 ||
      addrs.empty()) {
    return;
  }
  int err = 0;
  platform::UniqueFd fd(
      platform::createSocket(addrs[0].family, addrs[0].socktype, addrs[0].protocol, &err));
  if (!fd.valid() || platform::bindTo(fd.get(), addrs[0]) != 0 ||
      platform::listenOn(fd.get(), 8) != 0) {
    return;
  }
  port_ = platform::localPort(fd.get());
  fd_ = std::move(fd);
}

platform::UniqueFd LoopbackListener::accept(int timeout_ms) {
  int fds[1] = {fd_.get()};
  bool ready[1] = {false};
  int err = 0;
  if (platform::waitReadable(fds, 1, timeout_ms, ready, &err) != 1) return platform::UniqueFd();
  return platform::UniqueFd(platform::acceptOn(fd_.get(), nullptr, nullptr, &err));
}

}  // namespace qx::testing
