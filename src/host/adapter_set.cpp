#include "host/adapter_set.h"

#include <algorithm>

#include "host/log.h"

namespace host {

std::shared_ptr<AdapterSet> AdapterSet::Make() {
  return std::shared_ptr<AdapterSet>(new AdapterSet());
}

std::shared_ptr<TrackedAdapter> AdapterSet::Track(utils::Started started) {
  auto tracked = std::make_shared<TrackedAdapter>();
  tracked->Client = std::move(started.Adapter);
  tracked->Running = std::move(started.Stopped);
  bool closing;
  {
    std::lock_guard lk(mu_);
    closing = closing_;
    if (!closing) running_.push_back(tracked);
  }
  if (closing) {
    if (auto r = tracked->Client->Close(); !r) {
      (void)LogError("error closing client: {}", r.error());
    }
    tracked->WatchDone->Close();
    return tracked;
  }
  watch(tracked);
  return tracked;
}

// Watching costs no thread: the adapter's own thread runs this when it closes its signal.
void AdapterSet::watch(const std::shared_ptr<TrackedAdapter>& tracked) {
  std::weak_ptr<AdapterSet> weakSet = weak_from_this();
  std::weak_ptr<TrackedAdapter> weakTracked = tracked;
  tracked->Running->OnClose([weakSet, weakTracked] {
    std::shared_ptr<TrackedAdapter> t = weakTracked.lock();
    if (std::shared_ptr<AdapterSet> set = weakSet.lock(); set && t) {
      bool notify;
      {
        std::lock_guard lk(set->mu_);
        notify = !set->closing_ &&
                 std::find(set->running_.begin(), set->running_.end(), t) != set->running_.end();
      }
      if (notify) set->NotifyStopped();
    }
    if (t) t->WatchDone->Close();
  });
}

bool AdapterSet::Untrack(const std::shared_ptr<TrackedAdapter>& tracked) {
  if (!tracked) return false;
  std::lock_guard lk(mu_);
  if (closing_) return false;
  auto it = std::find(running_.begin(), running_.end(), tracked);
  if (it == running_.end()) return false;
  running_.erase(it);
  return true;
}

base::Expected<void> AdapterSet::CloseAll() {
  std::lock_guard swap(swap_);
  std::vector<std::shared_ptr<TrackedAdapter>> toClose;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    toClose.swap(running_);
  }
  std::vector<base::Error> errors;
  for (const auto& tracked : toClose) {
    if (auto r = tracked->Client->Close(); !r) {
      (void)LogError("error closing client: {}", r.error());
      errors.push_back(std::move(r).error());
    }
  }
  if (errors.empty()) return {};
  return base::Join(std::move(errors));
}

void AdapterSet::NotifyStopped() { stopped_.Cancel(); }

}  // namespace host
