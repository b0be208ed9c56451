#pragma once
// Everything a build started, found and ended: the worker becomes the
// subreaper of its descendants (an orphan among them is re-parented to it,
// not to init), so a process that left the build's group with setsid, nohup
// or '&' is still its descendant and can be found by walking /proc.
//
// Also the worker's stop signals while a build runs: SIGTERM, SIGINT and
// SIGHUP are caught (not fatal) while a StopSignals object lives, so the
// build is ended before the worker goes. Single-threaded callers.

#include <chrono>
#include <map>
#include <vector>

#include "platform/error.h"

namespace qx::platform {

// The signal that asks a process to end (SIGTERM).
extern const int kSignalTerminate;

// prctl(PR_SET_CHILD_SUBREAPER) for the calling process.
Status becomeChildSubreaper();

// The ids of the calling process's children, from /proc.
std::vector<int> ownChildren();

// The ids of every descendant of `root` (children, their children ...), from
// /proc. Processes that are already zombies are left out.
std::vector<int> descendantsOf(int root);

// Ends what a build started: every process in group `group` (when > 0) and
// every descendant of the caller that is not `spare` or below one of them.
// SIGTERM first; what is left after `grace_ms` gets SIGKILL. Those that are
// the caller's children are reaped. Bounded: gives up after `grace_ms` plus
// five seconds. Returns how many processes got a signal.
int endBuildProcesses(int group, const std::vector<int>& spare, int grace_ms);

// Ends the caller's descendants step by step, for a caller that must not
// block (the dispatcher's loop): each step looks at every descendant that is
// not in `spare` or below one of them, gives one seen for the first time
// SIGTERM, and SIGKILL (every step) once `grace_ms` have passed since its
// SIGTERM; ended ones that are the caller's children are reaped. A process
// that still lives five seconds after its SIGKILL is given up on (it is
// stuck in the kernel), so the ending always finishes.
class DescendantEnder {
 public:
  explicit DescendantEnder(int grace_ms) : grace_(grace_ms) {}
  // One step now: how many targets still live (those given up on left out).
  // `spare` is read afresh at each step, so a worker started meanwhile is
  // never a target.
  int step(const std::vector<int>& spare);
  // How many processes got a signal so far.
  int signalled() const { return static_cast<int>(termed_.size()); }

 private:
  std::chrono::milliseconds grace_;
  std::map<int, std::chrono::steady_clock::time_point> termed_;  // pid: its SIGTERM
};

// While it lives, SIGTERM, SIGINT and SIGHUP set a flag instead of ending the
// process (and interrupt a blocking wait); the destructor puts the previous
// dispositions back. An object made while another lives shares the outer
// one's catching and flag (a signal caught before it was made still counts);
// the outermost one puts the dispositions back.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // The last stop signal received while this object lived, or 0.
  int received() const;
};

// Whether the peer of the connected socket `fd` has hung up or the
// connection failed, without reading (data waiting to be read does not
// count).
bool peerHungUp(int fd);

// Waits up to `timeout_ms` until `wait_fd` (a pidfd; ignored when negative)
// is readable or the peer of `socket_fd` (ignored when negative) hangs up,
// without reading from the socket. Returns early (all false) when a signal
// interrupts the wait. {child ended, peer hung up}.
struct ChildOrPeer {
  bool child_ended = false;
  bool peer_gone = false;
};
Result<ChildOrPeer> waitChildOrHangup(int wait_fd, int socket_fd, int timeout_ms);

}  // namespace qx::platform
