#include "adapters/local/k8s_pods/k8s_pods_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "lib/vrxclient/errors.h"
#include "os/files.h"
#include "os/path.h"
#include "support/utils/close_vrx.h"
#include "support/utils/ship_rule.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_k8s_pods {
namespace {

constexpr base::Duration kDefaultWriteTimeout = std::chrono::seconds(10);

tail::Config followConfig() {
  tail::Config c;
  c.ReOpen = true;
  c.MustExist = true;
  c.Follow = true;
  c.CompleteLines = true;
  return c;
}

}  // namespace

std::optional<K8sEntity> PodOf(const std::string& dir) {
  // The directory's own name: underscores or separators in the root above it are no part of
  // the pod's name.
  const std::string name = os::Base(dir);
  const size_t last = name.rfind('_');
  if (last == std::string::npos || last == 0) return std::nullopt;
  const size_t second = name.rfind('_', last - 1);
  if (second == std::string::npos) return std::nullopt;
  K8sEntity e{name.substr(0, second), name.substr(second + 1, last - second - 1),
              name.substr(last + 1), ""};
  if (e.Namespace.empty() || e.PodName.empty() || e.PodID.empty()) return std::nullopt;
  return e;
}

std::optional<int64_t> RestartNumber(std::string_view name) {
  if (name.size() < 5 || name.substr(name.size() - 4) != ".log") return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - 4);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// One container directory: its newest log file, followed on the adapter's pool. A newer file
// waits until the current one has been read to its end.
class K8sPodsAdapter::Container final : public tail::Pool::Consumer,
                                        public std::enable_shared_from_this<Container> {
 public:
  Container(K8sPodsAdapter& a, std::string dir, K8sEntity e)
      : Dir(std::move(dir)), Entity(std::move(e)), adapter_(a) {}

  const std::string Dir;
  const K8sEntity Entity;
  std::unique_ptr<os::WatchRegistration> Watch;

  bool Ended() const { return done_.load(); }

  // From the engine: a log file of restart number n exists.
  void Offer(int64_t n, const std::string& path, bool priming) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || finished_ || path == curPath_) return;
      if (curN_ >= 0 && n <= curN_) return;
      if (current_) {
        adapter_.debug("k8s log cycled: " + path);
        // The rest of the old file is read to its end first.
        current_->Kill(base::Error(tail::ErrStopAtEOF));
      }
      curN_ = n;
      curPath_ = path;
      next_ = path;
      nextPriming_ = priming;
      if (busy_) return;
      busy_ = true;
    }
    advance();
  }

  // The current file is read to its end; then the container ends.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      adapter_.debug("k8s container watcher stopping: " + Dir);
      stopping_ = true;
      if (current_) current_->Kill(base::Error(tail::ErrStopAtEOF));
      if (busy_ || finished_) return;
      finished_ = true;
    }
    stopped();
  }

  void Consume(tail::Tail& t, std::vector<tail::Line>& lines) override {
    for (tail::Line& line : lines) {
      if (!reading_) return;
      if (line.Err) {
        adapter_.error(line.Err->Text());
        reading_ = false;
      } else if (!adapter_.ship(Entity, std::move(line.Text))) {
        reading_ = false;
        shipping_ = false;
      }
      if (!reading_) (void)t.Stop();  // at once: what is left of the file is not read
    }
  }

  void Ended(tail::Tail& t) override {
    (void)t.Stop();
    adapter_.debug("k8s processing file done: " + t.Filename);
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_.reset();
      if (!shipping_) busy_ = false, finished_ = true;
    }
    if (shipping_) return advance();
    stopped();
  }

 private:
  // Opens the next file and hands it to the pool; the container ends when there is none and
  // it is stopping. Runs on one thread at a time: the one that set busy_.
  void advance() {
    for (;;) {
      std::string path;
      bool priming = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (next_.empty()) {
          busy_ = false;
          if (!stopping_) return;
          finished_ = true;
        } else {
          path = std::exchange(next_, {});
          priming = nextPriming_;
        }
      }
      if (path.empty()) return stopped();
      if (base::Expected<os::FileInfo> st = os::Stat(path); st && !st->IsRegular) {
        // A FIFO would hold the follower in a read that nothing can stop.
        if (skipped_.insert(path).second) {
          adapter_.warn(fmt::format("skipping {}: not a regular file", path));
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (curPath_ == path) curN_ = -1, curPath_.clear();
        continue;
      }
      base::Expected<std::unique_ptr<tail::Tail>> t = tail::TailFile(path, followConfig());
      if (!t) {
        adapter_.error(priming ? fmt::format("error tailing {}: {}", path, t.error())
                               : fmt::format("error tailing log {}: {}", path, t.error()));
        std::lock_guard<std::mutex> lock(mu_);
        // No current file: a file of any number is followed next.
        if (curPath_ == path) curN_ = -1, curPath_.clear();
        continue;
      }
      std::shared_ptr<tail::Tail> follower = std::move(*t);
      {
        std::lock_guard<std::mutex> lock(mu_);
        current_ = follower;
        if (stopping_ || !next_.empty()) follower->Kill(base::Error(tail::ErrStopAtEOF));
      }
      adapter_.debug("k8s processing file started: " + path);
      reading_ = true;
      adapter_.pool_.Serve(std::move(follower), shared_from_this());
      return;
    }
  }

  void stopped() {
    adapter_.debug("k8s container watcher stopped: " + Dir);
    done_.store(true);
  }

  K8sPodsAdapter& adapter_;
  std::mutex mu_;
  int64_t curN_ = -1;
  std::string curPath_;
  std::string next_;
  bool nextPriming_ = false;
  bool stopping_ = false;
  bool busy_ = false;      // a file is being opened or read
  bool finished_ = false;  // no file is read any more
  std::shared_ptr<tail::Tail> current_;
  // Written only by the thread that holds busy_ (or the pool, serving the current file).
  std::set<std::string> skipped_;
  bool reading_ = true;
  bool shipping_ = true;
  std::atomic<bool> done_{false};
};

base::Expected<void> K8sPodsConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (Root.empty()) return base::Error("root missing");
  return {};
}

K8sPodsAdapter::K8sPodsAdapter(K8sPodsConfig conf, std::unique_ptr<utils::Sink> sink,
                               base::Clock& clock)
    : conf_(std::move(conf)), vrxClient_(std::move(sink)), clock_(clock) {
  writeTimeout_ = utils::WriteTimeout(conf_.WriteTimeoutSec, kDefaultWriteTimeout);
}

K8sPodsAdapter::~K8sPodsAdapter() { (void)Close(); }

base::Expected<std::shared_ptr<base::Signal>> K8sPodsAdapter::Start() {
  if (!conf_.IncludePodsRe.empty()) {
    base::Expected<base::Regex> re = base::Regex::Compile(conf_.IncludePodsRe);
    if (!re) return base::Wrapf(std::move(re).error(), "include_pods_re: {}");
    includePods_ = std::move(*re);
  }
  if (!conf_.ExcludePodsRe.empty()) {
    base::Expected<base::Regex> re = base::Regex::Compile(conf_.ExcludePodsRe);
    if (!re) return base::Wrapf(std::move(re).error(), "exclude_pods_re: {}");
    excludePods_ = std::move(*re);
  }
  base::Expected<std::unique_ptr<os::WatchRegistration>> root =
      os::AddWatch(conf_.Root, os::WatchMode::kDirectory, enqueue(Level::kRoot, conf_.Root));
  if (!root) return base::Wrapf(std::move(root).error(), "rootWatcher.Add(): {}");
  rootWatch_ = std::move(*root);
  debug("k8s root watcher created: " + conf_.Root);
  engine_ = std::thread([this] { run(); });
  return stopped_;
}

os::WatchCallback K8sPodsAdapter::enqueue(Level level, const std::string& dir) {
  return [this, level, dir](const os::WatchEvent& ev) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back({level, dir, ev});
    cv_.notify_all();
  };
}

void K8sPodsAdapter::run() {
  base::Expected<std::vector<os::DirEntry>> entries = os::ReadDir(conf_.Root);
  if (entries) {
    for (const os::DirEntry& e : *entries) {
      if (e.IsDir) addPod(os::Join({conf_.Root, e.Name}), true);
    }
  }
  for (;;) {
    std::deque<Queued> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      batch.swap(queue_);
    }
    for (const Queued& q : batch) handle(q);
    std::erase_if(stoppedContainers_, [](const auto& c) { return c->Ended(); });
  }
  debug("k8s root watcher stopping");
  debug("k8s root watcher stopped");
}

void K8sPodsAdapter::handle(const Queued& q) {
  const uint32_t k = q.event.Kinds;
  const std::string& path = q.event.Path;
  if (k & os::kEventRescan) return rescan();
  const bool gone = (k & (os::kEventRemove | os::kEventRename)) != 0;
  const bool created = (k & os::kEventCreate) != 0;
  switch (q.level) {
    case Level::kRoot:
      if (gone && pods_.count(path)) stopPod(path);
      if (created && !pods_.count(path)) addPod(path, false);
      return;
    case Level::kPod: {
      auto pod = pods_.find(q.dir);
      if (pod == pods_.end()) return;
      if (gone && path == q.dir) return stopPod(q.dir);
      auto c = pod->second.Containers.find(path);
      if (gone && c != pod->second.Containers.end()) {
        debug("k8s container removed: " + path);
        c->second->Stop();
        stoppedContainers_.push_back(c->second);
        pod->second.Containers.erase(c);
      } else if (created && c == pod->second.Containers.end()) {
        if (base::Expected<os::FileInfo> st = os::Stat(path); st && st->IsDir) {
          addContainer(pod->second, path);
        }
      }
      return;
    }
    case Level::kContainer: {
      auto pod = pods_.find(os::Dir(q.dir));
      if (pod == pods_.end() || !created) return;
      auto c = pod->second.Containers.find(q.dir);
      if (c == pod->second.Containers.end()) return;
      if (std::optional<int64_t> n = RestartNumber(os::Base(path)))
        c->second->Offer(*n, path, false);
      return;
    }
  }
}

void K8sPodsAdapter::addPod(const std::string& dir, bool existing) {
  std::optional<K8sEntity> e = PodOf(dir);
  if (!e) {
    debug(std::string(existing ? "k8s existing pod name does not match pattern: "
                               : "k8s pod name does not match pattern: ") +
          dir);
    return;
  }
  if (includePods_ && !includePods_->Search(e->PodName)) return;
  if (excludePods_ && excludePods_->Search(e->PodName)) return;
  base::Expected<std::unique_ptr<os::WatchRegistration>> watch =
      os::AddWatch(dir, os::WatchMode::kDirectory, enqueue(Level::kPod, dir));
  if (!watch) {
    // A create event for a plain file lands here too.
    if (base::Expected<os::FileInfo> st = os::Stat(dir); st && !st->IsDir) return;
    error(fmt::format("error adding pod watch {}: {}", dir, watch.error()));
    return;
  }
  debug("k8s pod watcher started: " + dir);
  Pod& pod = pods_[dir];
  pod.Entity = *e;
  pod.Watch = std::move(*watch);
  if (base::Expected<std::vector<os::DirEntry>> entries = os::ReadDir(dir)) {
    for (const os::DirEntry& entry : *entries) {
      const std::string c = os::Join({dir, entry.Name});
      if (entry.IsDir && !pod.Containers.count(c)) addContainer(pod, c);
    }
  }
}

void K8sPodsAdapter::stopPod(const std::string& dir) {
  auto it = pods_.find(dir);
  if (it == pods_.end()) return;
  debug("k8s pod watcher stopping");
  debug("signaling containers to stop: " + dir);
  for (auto& [path, c] : it->second.Containers) {
    c->Stop();
    stoppedContainers_.push_back(c);
  }
  pods_.erase(it);
  debug("k8s pod watcher stopped: " + dir);
}

void K8sPodsAdapter::addContainer(Pod& pod, const std::string& dir) {
  K8sEntity e = pod.Entity;
  e.ContainerName = os::Base(dir);
  auto c = std::make_shared<Container>(*this, dir, std::move(e));
  base::Expected<std::unique_ptr<os::WatchRegistration>> watch =
      os::AddWatch(dir, os::WatchMode::kDirectory, enqueue(Level::kContainer, dir));
  if (!watch) {
    error(fmt::format("error adding container watch {}: {}", dir, watch.error()));
    return;
  }
  c->Watch = std::move(*watch);
  debug("k8s container watcher started: " + dir);
  pod.Containers[dir] = c;
  offerNewest(*c);
}

void K8sPodsAdapter::offerNewest(Container& c) {
  base::Expected<std::vector<os::DirEntry>> entries = os::ReadDir(c.Dir);
  if (!entries) return;
  std::optional<int64_t> best;
  std::string bestPath;
  for (const os::DirEntry& e : *entries) {
    if (e.IsDir) continue;
    std::optional<int64_t> n = RestartNumber(e.Name);
    if (n && (!best || *n > *best)) best = n, bestPath = os::Join({c.Dir, e.Name});
  }
  if (!best) return;
  debug("k8s container log priming: " + bestPath);
  c.Offer(*best, bestPath, true);
}

// The system dropped events: the tree is listed again.
void K8sPodsAdapter::rescan() {
  std::vector<std::string> gone;
  for (auto& [dir, pod] : pods_) {
    if (!os::Stat(dir)) gone.push_back(dir);
  }
  for (const std::string& dir : gone) stopPod(dir);
  if (base::Expected<std::vector<os::DirEntry>> entries = os::ReadDir(conf_.Root)) {
    for (const os::DirEntry& e : *entries) {
      const std::string dir = os::Join({conf_.Root, e.Name});
      if (e.IsDir && !pods_.count(dir)) addPod(dir, false);
    }
  }
  for (auto& [dir, pod] : pods_) {
    if (base::Expected<std::vector<os::DirEntry>> entries = os::ReadDir(dir)) {
      for (const os::DirEntry& e : *entries) {
        const std::string c = os::Join({dir, e.Name});
        if (e.IsDir && !pod.Containers.count(c)) addContainer(pod, c);
      }
    }
    for (auto& [path, c] : pod.Containers) offerNewest(*c);
  }
}

bool K8sPodsAdapter::ship(const K8sEntity& e, std::string text) {
  if (failed_.load()) return false;
  auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
  msg->JsonPayload["metadata"] = boost::json::object{{"namespace", e.Namespace},
                                                     {"pod_name", e.PodName},
                                                     {"pod_id", e.PodID},
                                                     {"container_name", e.ContainerName}};
  msg->JsonPayload["message"] = std::move(text);
  if (utils::ShipByRule({.First = writeTimeout_}, {.Log = conf_.ClientOptions},
                        [&](base::Duration t) { return vrxClient_->Ship(msg, t); })) {
    return true;
  }
  shippingFailed();
  return false;
}

// Shipping has ended for good: the adapter counts as stopped, and every container stops
// reading at its next line.
void K8sPodsAdapter::shippingFailed() {
  if (failed_.exchange(true)) return;
  stopped_->Close();
}

base::Expected<void> K8sPodsAdapter::Close() {
  if (closed_.exchange(true)) return {};
  utils::ProducerWatchdog watchdog =
      utils::StopBlockedProducersAfter(vrxClient_, std::chrono::seconds(10), clock_);
  debug("closing");
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (engine_.joinable()) engine_.join();
  rootWatch_.reset();
  // Every container reads its current file to its end, ships it, and ends.
  std::vector<std::string> dirs;
  for (const auto& [dir, pod] : pods_) dirs.push_back(dir);
  for (const std::string& dir : dirs) stopPod(dir);
  for (auto& c : stoppedContainers_) c->Stop();
  pool_.Stop();
  stoppedContainers_.clear();
  base::Expected<void> drained = vrxClient_->Drain(std::chrono::seconds(60));
  auto closed = utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
  stopped_->Close();
  if (!drained) return std::move(drained).error();
  return std::move(closed.Err);
}

base::Expected<utils::Started> NewK8sPodsAdapter(const base::Context& ctx, K8sPodsConfig conf) {
  TRY_ASSIGN(std::unique_ptr<utils::Sink> client, utils::NewClient(ctx, conf.ClientOptions));
  auto adapter =
      std::make_unique<K8sPodsAdapter>(std::move(conf), std::move(client), ctx.GetClock());
  TRY_ASSIGN(std::shared_ptr<base::Signal> stopped, adapter->Start());
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_k8s_pods
