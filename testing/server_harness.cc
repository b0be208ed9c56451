#include "testing/server_harness.h"

#include "platform/socket.h"
#include "testing/temp_dir.h"

namespace qx::testing {

int freeLoopbackPort() {
  std::vector<platform::ResolvedAddr> addrs;
  if (platform::resolve("127.0.0.1", "0", platform::kFamilyInet, true, &addrs) != 0 ||
      addrs.empty()) {
    return -1;
  }
  int err = 0;
  int fd = platform::createSocket(addrs[0].family, addrs[0].socktype, addrs[0].protocol, &err);
  if (fd < 0) return -1;
  int port = -1;
  if (platform::bindTo(fd, addrs[0]) == 0) port = platform::localPort(fd);
  platform::closeSocket(fd);
  return port;
}

ServerProcess::~ServerProcess() {
  if (child_.running()) child_.killGroup(2000);
}

bool ServerProcess::start(const std::string& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& program) {
  dir_ = dir;
  int err = 0;
  platform::UniqueFd out = platform::openOutputFile((dir + "/server.out").c_str(), err);
  if (!out.valid()) return false;
  // env(1) sets the directory and the extra variables without touching the
  // test's own process.
  std::vector<std::string> argv{"/usr/bin/env", "-C", dir};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(program.empty() ? zebServerPath() : program);
  argv.insert(argv.end(), args.begin(), args.end());
  return child_.spawn(argv, out.get()) == 0;
}

bool ServerProcess::startDispatcher(const std::string& dir, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env,
                                    const std::string& program) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (child_.running()) child_.killGroup(2000);
    port_ = freeLoopbackPort();
    if (port_ < 0) return false;
    std::vector<std::string> all{"-p", std::to_string(port_), "-localHost"};
    all.insert(all.end(), args.begin(), args.end());
    if (!start(dir, all, env, program)) return false;
    // The banner is logged once the listeners are up.
    bool up = waitFor([&] { return !log().empty() || !child_.running() || waitExit(0) >= 0; },
                      10000);
    if (up && child_.running() && !log().empty()) return true;
  }
  return false;
}

int ServerProcess::waitExit(int timeout_ms) {
  if (!child_.running()) return -1;
  int code = 0;
  if (child_.wait(timeout_ms, code) == platform::Child::Wait::kEnded) return code;
  return -1;
}

std::string ServerProcess::output() const { return readFile(dir_ + "/server.out"); }

std::string ServerProcess::log() const { return readFile(dir_ + "/zebServer.log"); }

}  // namespace qx::testing
