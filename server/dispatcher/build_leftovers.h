#pragma once
// What a worker killed by a signal leaves behind, ended and removed without
// holding up the dispatcher's loop: the processes its build started (they
// are re-parented to the dispatcher, their subreaper) get SIGTERM, then
// SIGKILL after a grace, one short step per pass of the loop; its default
// build directories (`tb<hex pid>`, and `tb<hex pid>-N` when another user
// held the first name) are removed on a thread of their own once those
// processes are gone. Only real directories of the build's user are
// removed, never through a link: the build root is writable by every user.
//
// Owned by the dispatcher's loop (one thread); the removal thread touches
// nothing but the directories it was handed and its own results.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_tree.h"

namespace qx {

class BuildLeftovers {
 public:
  BuildLeftovers() = default;
  // Waits for a removal still running.
  ~BuildLeftovers();
  BuildLeftovers(const BuildLeftovers&) = delete;
  BuildLeftovers& operator=(const BuildLeftovers&) = delete;

  // The worker `pid`, whose build ran as user `uid`, ended by a signal:
  // its build's processes and directories (in the current directory, where
  // the worker made them) are to go.
  void workerKilled(int pid, std::uint32_t uid);

  // One step, from the loop: signals and reaps what the killed builds left
  // (the live workers in `workers` and all below them spared), and once
  // none of it lives, starts the removal of their directories. No signal
  // while `logon_running` (PAM's helpers are the dispatcher's children
  // too): the step waits for the next pass.
  void step(const std::vector<int>& workers, bool logon_running);

  // Milliseconds until the next step is due; -1 when nothing is pending.
  int nextStepMs() const;

 private:
  struct Dir {
    int worker;
    std::string name;
    std::uint32_t uid;
  };
  struct Removal {
    std::vector<Dir> dirs;
    std::vector<bool> removed;  // written by the thread
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void collectRemoval();

  std::optional<platform::DescendantEnder> ending_;
  std::vector<Dir> pending_;
  std::unique_ptr<Removal> removal_;
};

// Whether a worker's exit status (as platform::Process::wait gives it) says
// a signal ended it: 128 + N for the signals 1 to 64. A worker's own exit
// code -1 reads as 255 and is not one: that worker cleaned up after itself.
bool endedBySignal(int status);

}  // namespace qx
