#pragma once
// Files that must not outlive an interrupted process, such as a file still
// being received under a temporary name. While a RemoveOnSignal lives, its
// path is removed when SIGINT, SIGTERM or SIGHUP arrives, and the signal then
// takes the course it would have taken without us (the handler that was
// installed before, else the default action: the process ends by the
// signal). A signal the process ignores stays ignored. The handler calls
// only unlink, sigaction and raise, which may be called in a signal handler.
//
// Process-wide state: a fixed table of the paths registered, read by the
// handler. Objects are made and destroyed on one thread; at most
// kMaxRemoveOnSignal live at once (a further one registers nothing and
// says so with registered()).

#include <string>

namespace qx::platform {

constexpr int kMaxRemoveOnSignal = 8;

class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

  bool registered() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace qx::platform
