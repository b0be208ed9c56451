#include "server/dispatcher/build_leftovers.h"

#include <algorithm>

#include "common/trace.h"
#include "platform/fs.h"
#include "server/common/build_dir_names.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";
// A second for what the build left to end on SIGTERM, then SIGKILL.
constexpr int kTermGraceMs = 1000;
// How often a step is due while processes are being ended.
constexpr int kStepMs = 50;

// A real directory of user `uid`: no link, no other user's directory.
bool ownDirectory(const std::string& name, std::uint32_t uid) {
  platform::Result<platform::FileStatus> st = platform::linkStatus(name);
  return st.ok() && st->is_directory && !st->is_symlink && st->uid == uid;
}

}  // namespace

bool endedBySignal(int status) {
  constexpr int kLastSignal = 64;
  return status > 128 && status <= 128 + kLastSignal;
}

BuildLeftovers::~BuildLeftovers() {
  if (removal_ && removal_->thread.joinable()) removal_->thread.join();
}

void BuildLeftovers::workerKilled(int pid, std::uint32_t uid) {
  if (!ending_) ending_.emplace(kTermGraceMs);
  const std::string stem = defaultBuildDirStem(pid);
  for (int n = 0; n < kDefaultBuildDirNames; ++n) {
    std::string name = numberedName(stem, n);
    if (ownDirectory(name, uid)) pending_.push_back(Dir{pid, std::move(name), uid});
  }
}

void BuildLeftovers::step(const std::vector<int>& workers, bool logon_running) {
  if (removal_ && removal_->done.load()) collectRemoval();
  if (ending_) {
    if (logon_running) return;
    if (ending_->step(workers) > 0) return;
    if (ending_->signalled() > 0) {
      QX_TRACE(kTraceSource, "Ended %d processes left by killed workers", ending_->signalled());
    }
    ending_.reset();
  }
  if (pending_.empty() || removal_) return;
  // A live worker with the same process id (the id came round again) owns
  // its own directories now.
  std::vector<Dir> dirs;
  for (Dir& d : pending_) {
    if (std::find(workers.begin(), workers.end(), d.worker) == workers.end()) {
      dirs.push_back(std::move(d));
    }
  }
  pending_.clear();
  if (dirs.empty()) return;
  removal_ = std::make_unique<Removal>();
  removal_->dirs = std::move(dirs);
  removal_->removed.assign(removal_->dirs.size(), false);
  Removal* r = removal_.get();
  // A large tree takes a while to remove: not on the loop.
  r->thread = std::thread([r] {
    for (std::size_t i = 0; i < r->dirs.size(); ++i) {
      const Dir& d = r->dirs[i];
      r->removed[i] = ownDirectory(d.name, d.uid) && platform::removeTree(d.name, nullptr).ok();
    }
    r->done.store(true);
  });
}

void BuildLeftovers::collectRemoval() {
  removal_->thread.join();
  for (std::size_t i = 0; i < removal_->dirs.size(); ++i) {
    const Dir& d = removal_->dirs[i];
    QX_TRACE(kTraceSource, "Build directory %s of ended worker %d %s", d.name.c_str(), d.worker,
             removal_->removed[i] ? "removed" : "not removed");
  }
  removal_.reset();
}

int BuildLeftovers::nextStepMs() const {
  if (ending_) return kStepMs;
  if (removal_ || !pending_.empty()) return kStepMs;
  return -1;
}

}  // namespace qx
