/*
 * Drives a program on a pseudo-terminal for tests. start takes the terminal descriptor and the
 * process from startOnTerminal and must succeed before the other calls are used. type writes bytes
 * to the terminal, and readUntil appends what the program writes to output_, which keeps growing
 * across calls. Every read and wait is bounded by a timeout.
 */
#include "testing/pty_process.h"

#include <array>
#include <chrono>

#include "platform/socket.h"
#include "platform/terminal.h"

namespace qx::testing {

int PtyProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& dir) {
  platform::Result<platform::TerminalChild> child =
      platform::Process::startOnTerminal(argv, env, dir);
  // On failure the members stay empty and the system error number is returned.
  if (!child.ok()) return child.error().code;
  terminal_ = std::move(child->terminal);
  process_ = std::move(child->process);
  return 0;
}

bool PtyProcess::type(const std::string& bytes) {
  return platform::writeAll(terminal_.get(), bytes.data(), bytes.size()).ok();
}

bool PtyProcess::readUntil(const std::string& until, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // There is one deadline for the whole call, and each poll gets only the time left, so many short
  // reads cannot run past timeout_ms.
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is checked before any read, so text already collected by an earlier call returns
  // true at once.
  while (output_.find(until) == std::string::npos) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    platform::Result<std::array<bool, 2>> ready = platform::waitReadable({terminal_.get()}, left);
    // Reached only while `until` is still missing, so a poll failure or a timeout means false.
    if (!ready.ok() || !(*ready)[0]) return false;
    char buf[512];
    platform::Result<std::size_t> got = platform::readSome(terminal_.get(), buf, sizeof buf);
    // A closed terminal reads as an error (EIO) once the program is gone.
    if (!got.ok() || *got == 0) return output_.find(until) != std::string::npos;
    output_.append(buf, *got);
  }
  return true;
}

bool PtyProcess::terminalCooked() const { return platform::terminalCooked(terminal_.get()); }

int PtyProcess::wait(int timeout_ms) {
  platform::Result<int> code = process_.wait(timeout_ms);
  // A failed wait and a program still running both give -1, and the program is left running.
  if (!code.ok() || *code == platform::kStillRunning) return -1;
  return *code;
}

void PtyProcess::signal(int sig) { process_.signal(sig); }

}  // namespace qx::testing
