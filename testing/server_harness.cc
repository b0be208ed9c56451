/*
 * Starts zebServer through env(1) with its output in a file in its directory. startDispatcher puts
 * "-p", a free port and "-localHost" before the caller's arguments, calls start, then polls the
 * log and the process state for up to ten seconds, and tries up to three ports. Each retry and the
 * destructor kill the process group, which holds the dispatcher's workers. output and log read
 * files in the directory last given to start.
 */
#include "testing/server_harness.h"

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qx::testing {

ServerProcess::~ServerProcess() {
  if (child_.running()) child_.killGroup(2000);
}

bool ServerProcess::start(const std::string& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& program) {
  dir_ = dir;
  // The child's output goes to this descriptor, passed to spawn; when created, the file gets mode
  // 0600.
  platform::Result<platform::UniqueFd> out =
      platform::openFile(dir + "/server.out", platform::kOpenWrite | platform::kOpenCreate, 0600);
  if (!out.ok()) return false;
  // env(1) sets the directory and the extra variables without touching the
  // test's own process.
  std::vector<std::string> argv{"/usr/bin/env", "-C", dir};
  argv.insert(argv.end(), env.begin(), env.end());
  // An empty program means the built zebServer.
  argv.push_back(program.empty() ? zebServerPath() : program);
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Result<platform::Process> child = platform::Process::spawn(argv, out->get());
  if (!child.ok()) return false;
  child_ = std::move(child).value();
  return true;
}

bool ServerProcess::startDispatcher(const std::string& dir, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env,
                                    const std::string& program) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A dispatcher left from a failed attempt is killed before child_ is replaced.
    if (child_.running()) child_.killGroup(2000);
    port_ = freeLoopbackPort();
    if (port_ < 0) return false;
    std::vector<std::string> all{"-p", std::to_string(port_), "-localHost"};
    all.insert(all.end(), args.begin(), args.end());
    if (!start(dir, all, env, program)) return false;
    // The banner is logged once the listeners are up.
    bool up = waitFor([&] { return !log().empty() || !child_.running() || waitExit(0) >= 0; },
                      10000);
    // Success needs the banner and a live process; a server that logged and then ended counts as a
    // failed attempt.
    if (up && child_.running() && !log().empty()) return true;
  }
  return false;
}

int ServerProcess::waitExit(int timeout_ms) {
  // A child that is not running gives -1 without waiting, the same as one still running.
  if (!child_.running()) return -1;
  platform::Result<int> code = child_.wait(timeout_ms);
  if (!code.ok() || *code == platform::kStillRunning) return -1;
  return *code;
}

std::string ServerProcess::output() const { return readFile(dir_ + "/server.out"); }

// The log lies in dir_ because env -C started the server there.
std::string ServerProcess::log() const { return readFile(dir_ + "/zebServer.log"); }

}  // namespace qx::testing
