/*
 * Runs test programs and a zebServer dispatcher through /bin/sh, and opens a loopback listener for
 * scripted servers. runProgram and ZebServerProcess::start each build one shell command line, with
 * every piece passed through quoted, then spawn it and read the program's output back from files
 * afterwards. start takes a free port and polls by connecting until the server answers, the child
 * exits or ten seconds pass, and it tries up to three ports.
 */
#include "testing/client_harness.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace qx::testing {

namespace {

// Wraps the text in single quotes, and each embedded quote closes the quote, adds an escaped quote
// and reopens it: it's becomes 'it'\''s', which the shell reads as one word.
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

// Any runtime_error from connectToLoopback (resolve, socket or connect failure) counts as not yet
// listening.
bool connectsOn(int port) {
  try {
    connectToLoopback(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& env, int timeout_ms) {
  // The shell only places the program: cd, environment, redirections.
  TempDir capture;
  // exec replaces the shell with env, so the spawned process and its exit code are the program's
  // own.
  std::string cmd = "cd " + quoted(dir) + " && exec env";
  for (const std::string& e : env) (cmd += ' ') += quoted(e);
  for (const std::string& a : argv) (cmd += ' ') += quoted(a);
  // Standard input comes from the null device, so a program never waits for input; the two files
  // are read back after it ends.
  cmd += " </dev/null >" + quoted(capture.file("out")) + " 2>" + quoted(capture.file("err"));
  ProgramResult r;
  platform::Result<platform::Process> child =
      platform::Process::spawn({"/bin/sh", "-c", cmd}, platform::kStderr);
  // A spawn failure returns the default result: code -1 and empty texts.
  if (!child.ok()) return r;
  platform::Result<int> code = child->wait(timeout_ms);
  // A failed wait and a program still running at the deadline are treated alike: its group is
  // killed and the code is -1.
  if (!code.ok() || *code == platform::kStillRunning) {
    child->killGroup(1000);
    code = -1;
  }
  r.code = *code;
  // The files are read even after a kill, so a timed-out program's partial output is still
  // returned.
  r.out = readFile(capture.file("out"));
  r.err = readFile(capture.file("err"));
  return r;
}

ZebServerProcess::~ZebServerProcess() {
  if (child_.running()) child_.killGroup(2000);
}

bool ZebServerProcess::start(const std::string& program, const std::string& dir,
                             const std::vector<std::string>& args) {
  dir_ = dir;
  // The port from freeLoopbackPort was free only a moment ago, so another process may bind it
  // first; a new port is tried then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freeLoopbackPort();
    if (port_ < 0) return false;
    std::string cmd = "cd " + quoted(dir) + " && exec " + quoted(program) + " -p " +
                      std::to_string(port_) + " -localHost";
    for (const std::string& a : args) (cmd += ' ') += quoted(a);
    cmd += " </dev/null >server.out 2>&1";
    platform::Result<platform::Process> child =
        platform::Process::spawn({"/bin/sh", "-c", cmd}, platform::kStderr);
    if (!child.ok()) return false;
    child_ = std::move(child).value();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      // wait(0) polls without blocking; valueOr(0) makes a failed wait count as exited, which ends
      // this attempt.
      if (child_.wait(0).valueOr(0) != platform::kStillRunning) break;  // port taken?
      if (connectsOn(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (child_.running()) child_.killGroup(1000);
  }
  return false;
}

// The path is relative to dir_ because the command changes into that directory before redirecting.
std::string ZebServerProcess::output() const { return readFile(dir_ + "/server.out"); }

LoopbackListener::LoopbackListener() {
  try {
    // On failure fd_ is reset and port_ stays -1, so callers see an invalid listener instead of an
    // exception.
    fd_ = listenOnLoopback(8);
    port_ = portOf(fd_.get());
  } catch (const std::runtime_error&) {
    fd_.reset();
  }
}

platform::UniqueFd LoopbackListener::accept(int timeout_ms) {
  return acceptWithin(fd_.get(), timeout_ms);
}

void makeClientAndServerDirs(const std::string& root, const std::string& client,
                             const std::string& server) {
  namespace fs = std::filesystem;
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(client);
  fs::create_directory(server);
  // perms::all is 0777; the sticky bit lets any user create entries but remove only their own.
  fs::permissions(server, fs::perms::all | fs::perms::sticky_bit);
}

}  // namespace qx::testing
