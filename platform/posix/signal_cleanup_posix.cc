#include "platform/signal_cleanup.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace qx::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// A path the handler removes. `ready` is set only once `path` is complete
// and cleared before it may change, so the handler never reads a half-made
// name.
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<bool> ready{false};
  char path[PATH_MAX];
};
Slot g_slots[kMaxRemoveOnSignal];
int g_live = 0;  // registered objects; the handlers are installed while > 0
struct sigaction g_old_actions[kSignalCount];
bool g_installed[kSignalCount];

static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void removeAndReraise(int sig) {
  const int saved_errno = errno;
  for (Slot& s : g_slots) {
    if (s.ready.load()) ::unlink(s.path);
  }
  // The signal is blocked while this runs: raised again, it arrives at the
  // previous action as soon as this returns.
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_old_actions[i], nullptr);
  }
  ::raise(sig);
  errno = saved_errno;
}

void install() {
  struct sigaction act {};
  act.sa_handler = removeAndReraise;
  sigemptyset(&act.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    g_installed[i] = false;
    if (::sigaction(kSignals[i], nullptr, &g_old_actions[i]) != 0) continue;
    // A signal the process was told to ignore (nohup, a background job)
    // must not end it now.
    if (g_old_actions[i].sa_handler == SIG_IGN) continue;
    g_installed[i] = ::sigaction(kSignals[i], &act, nullptr) == 0;
  }
}

void uninstall() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) ::sigaction(kSignals[i], &g_old_actions[i], nullptr);
    g_installed[i] = false;
  }
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return;
  for (int i = 0; i < kMaxRemoveOnSignal; ++i) {
    bool expected = false;
    if (!g_slots[i].used.compare_exchange_strong(expected, true)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].ready.store(true);
    slot_ = i;
    break;
  }
  if (slot_ >= 0 && g_live++ == 0) install();
}

RemoveOnSignal::~RemoveOnSignal() {
  if (slot_ < 0) return;
  g_slots[slot_].ready.store(false);
  g_slots[slot_].used.store(false);
  if (--g_live == 0) uninstall();
}

}  // namespace qx::platform
