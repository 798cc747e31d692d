// The pod-log adapter's insides. One engine thread keeps the tree (root, pod directories,
// container directories) from the process's one system watcher; each container follows its
// newest log file on a small pool shared by all of them and ships the lines, moving on to the
// next file when the container restarts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/local/k8s_pods/k8s_pods.h"
#include "base/regex.h"
#include "base/signal.h"
#include "lib/tail/pool.h"
#include "lib/tail/tail.h"
#include "lib/vrxclient/client.h"
#include "os/system_watcher.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"
#include "support/utils/logger.h"

namespace vrx_k8s_pods {

struct K8sEntity {
  std::string Namespace;
  std::string PodName;
  std::string PodID;
  std::string ContainerName;
};

// The pod named by a directory's own name, "namespace_pod-name_uid"; none when it is no pod.
std::optional<K8sEntity> PodOf(const std::string& dir);
// N of a log file name "N.log"; none for any other name.
std::optional<int64_t> RestartNumber(std::string_view name);

class K8sPodsAdapter final : public utils::VRXClient {
 public:
  K8sPodsAdapter(K8sPodsConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock);
  ~K8sPodsAdapter() override;
  // Compiles the filters, watches the root and starts the engine.
  base::Expected<std::shared_ptr<base::Signal>> Start();
  base::Expected<void> Close() override;

 private:
  class Container;
  struct Pod {
    K8sEntity Entity;
    std::unique_ptr<os::WatchRegistration> Watch;
    std::map<std::string, std::shared_ptr<Container>> Containers;
  };
  enum class Level { kRoot, kPod, kContainer };
  struct Queued {
    Level level;
    std::string dir;  // the watched directory
    os::WatchEvent event;
  };

  os::WatchCallback enqueue(Level level, const std::string& dir);
  void run();
  void handle(const Queued& q);
  void addPod(const std::string& dir, bool existing);
  void stopPod(const std::string& dir);
  void addContainer(Pod& pod, const std::string& dir);
  void offerNewest(Container& c);
  void rescan();
  // Ships one line; false when shipping has failed for good.
  bool ship(const K8sEntity& e, std::string text);
  void shippingFailed();

  void debug(const std::string& s) const { utils::Logger(conf_.ClientOptions).Debug(s); }
  void warn(const std::string& s) const { utils::Logger(conf_.ClientOptions).Warn(s); }
  void error(const std::string& s) const {
    utils::Logger(conf_.ClientOptions).Error(base::Error(s));
  }

  K8sPodsConfig conf_;
  std::unique_ptr<utils::Sink> vrxClient_;
  base::Clock& clock_;
  base::Duration writeTimeout_{0};
  std::optional<base::Regex> includePods_, excludePods_;
  std::shared_ptr<base::Signal> stopped_ = base::Signal::Make();
  std::atomic<bool> failed_{false};

  std::mutex mu_;  // the queue and the stop flag
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  bool stopping_ = false;

  // The engine thread's own.
  std::unique_ptr<os::WatchRegistration> rootWatch_;
  std::map<std::string, Pod> pods_;
  std::vector<std::shared_ptr<Container>> stoppedContainers_;
  std::thread engine_;
  // Serves every container's follower; a parked one holds no thread.
  tail::Pool pool_{4, 1024, 64};
  std::atomic<bool> closed_{false};
};

}  // namespace vrx_k8s_pods
