/*
 * Checks how pod directory names and log file names are parsed, then runs the adapter over a
 * temporary tree laid out as root/pod/container/N.log. The tests write, rename and remove files
 * there, while the adapter's records go to a fake client that the tests wait on and read back.
 * Warnings, errors and debug lines are collected through callbacks, under one mutex. A test sets
 * its configuration first, then calls Start, and waits for a record count between steps wherever
 * the order of the output matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "adapters/local/fed_source.h"
#include "adapters/local/k8s_pods/k8s_pods_adapter.h"
#include "base/hash.h"
#ifndef _WIN32
#include "os/fifo_probe.h"
#endif
#include "os/files.h"
#include "support/fake_client.h"

namespace vrx_k8s_pods {
namespace {

namespace fs = std::filesystem;
using fakes::FakeClient;
using fakes::FakeView;

// The last path component is split at its last two underscores, so "kube-system_coredns_a_b" gives
// the namespace "kube-system_coredns", the name "a" and the uid "b". Underscores in a parent
// directory do not count, and an empty name between two underscores is no pod.
TEST(PodNameTest, TheDirectorysOwnName) {
  struct Case {
    std::string dir;
    bool pod;
    std::string ns, name, uid;
  } cases[] = {
      {"/var/log/pods/default_web-1_0f3c", true, "default", "web-1", "0f3c"},
      {"/var/log/pods/kube-system_coredns_a_b", true, "kube-system_coredns", "a", "b"},
      {"/var/log/pods/notapod", false, "", "", ""},
      {"/tmp/a_b_c/notapod", false, "", "", ""},
      {"/var/log/pods/ns__uid", false, "", "", ""},
#ifdef _WIN32
      {"C:\\pods\\default_web_1", true, "default", "web", "1"},
#endif
  };
  for (const Case& c : cases) {
    std::optional<K8sEntity> e = PodOf(c.dir);
    ASSERT_EQ(e.has_value(), c.pod) << c.dir;
    // A directory that is no pod has no entity to compare.
    if (!e) continue;
    EXPECT_EQ(e->Namespace, c.ns) << c.dir;
    EXPECT_EQ(e->PodName, c.name) << c.dir;
    EXPECT_EQ(e->PodID, c.uid) << c.dir;
  }
}

// The digits are read as a number, so leading zeros are dropped and "007.log" is 7. A suffix after
// ".log", an upper-case extension, a sign, or no digits at all disqualify the name.
TEST(RestartNumberTest, OnlyNumberedLogFiles) {
  EXPECT_EQ(RestartNumber("0.log"), 0);
  EXPECT_EQ(RestartNumber("007.log"), 7);
  EXPECT_EQ(RestartNumber("12.log"), 12);
  // Twenty nines exceed what 64 bits can hold; such a name must be refused, not wrapped to some
  // smaller number.
  for (std::string_view name : {"current.log", "0.log.20240101-000000", ".log", "1.LOG",
                                "99999999999999999999.log", "-1.log"}) {
    EXPECT_FALSE(RestartNumber(name)) << name;
  }
}

// Fixture with one temporary tree, one fake client and at most one adapter. The adapter is
// declared after the client, the mutex and the message lists, so it is destroyed before what its
// callbacks use.
class K8sPodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (fs::temp_directory_path() / ("pods-" + std::to_string(base::FastRandom()))).string();
    fs::create_directories(root);
    conf.Root = root;
    // The callbacks are part of conf, which Start hands to the adapter, so they have to be in
    // place before it. They lock mu because messages can arrive while the test body reads the
    // lists.
    conf.ClientOptions.OnError = [this](const base::Error& e) {
      std::lock_guard<std::mutex> lock(mu);
      errors.push_back(e.Text());
    };
    conf.ClientOptions.OnWarning = [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mu);
      warnings.push_back(s);
    };
    conf.ClientOptions.DebugLog = [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mu);
      debugs.push_back(s);
    };
  }
  void TearDown() override {
    // Null when a test never called Start or has reset the adapter itself. A test that closed it
    // without a reset gets a second Close here, which must succeed too.
    if (adapter) {
      EXPECT_TRUE(adapter->Close());
    }
    // Comes after Close, so that the adapter does not see its tree vanish and log removals.
    fs::remove_all(root);
  }
  void Start() {
    adapter = std::make_unique<K8sPodsAdapter>(conf, std::make_unique<FakeView>(client),
                                               base::Clock::Real());
    base::Expected<std::shared_ptr<base::Signal>> s = adapter->Start();
    ASSERT_TRUE(s) << s.error().Text();
    stopped = *s;
  }
  // Returns the directory of the container and creates it if needed; calling it again for an
  // existing one is harmless, which lets tests use it just to get the path.
  std::string Container(const std::string& pod, const std::string& c) {
    const std::string dir = root + "/" + pod + "/" + c;
    fs::create_directories(dir);
    return dir;
  }
  static void Append(const std::string& path, std::string_view data) {
    base::Expected<os::File> f = os::File::OpenAppend(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(data));
  }
  // (namespace/pod/container, message) of every record, in shipping order.
  std::vector<std::pair<std::string, std::string>> Records() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : client.ShippedRecords()) {
      const boost::json::object& j = s.Msg->JsonPayload;
      const boost::json::object& m = j.at("metadata").as_object();
      // The four names read below are the whole metadata object; an extra key fails here, and a
      // missing one makes at() throw.
      EXPECT_EQ(m.size(), 4u);
      EXPECT_EQ(s.Msg->TimestampMs, 0u);
      // The key has four parts, the pod id included, as in "default/web-1/0f3c/app".
      out.emplace_back(std::string(m.at("namespace").as_string()) + "/" +
                           std::string(m.at("pod_name").as_string()) + "/" +
                           std::string(m.at("pod_id").as_string()) + "/" +
                           std::string(m.at("container_name").as_string()),
                       std::string(j.at("message").as_string()));
    }
    return out;
  }

  FakeClient client;
  K8sPodsConfig conf;
  std::string root;
  // Guards errors, debugs and warnings.
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::string> debugs;
  std::vector<std::string> warnings;
  std::unique_ptr<K8sPodsAdapter> adapter;
  std::shared_ptr<base::Signal> stopped;
};

TEST_F(K8sPodsTest, FollowsTheNewestFileAndMovesOnWhenTheContainerRestarts) {
  // At the start 2.log has the highest restart number, so "zero" in 0.log is not expected among
  // the records.
  const std::string app = Container("default_web-1_0f3c", "app");
  Append(app + "/0.log", "zero\n");
  Append(app + "/2.log", "two a\n");
  // The name has no underscores, so it is no pod and its log must stay unread.
  fs::create_directories(root + "/notapod/x");
  Append(root + "/notapod/x/0.log", "never\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(1));
  Append(app + "/2.log", "two b\n");
  ASSERT_TRUE(client.WaitShipped(2));
  // The restart: the old file's last line, then the new file.
  Append(app + "/2.log", "two c\n");
  // A higher number means a restart. "two c" was written just before it and must still come out
  // ahead of "three".
  Append(app + "/3.log", "three\n");
  ASSERT_TRUE(client.WaitShipped(4));
  Append(app + "/1.log", "one\n");  // older: ignored
  Append(app + "/3.log", "three b\n");
  ASSERT_TRUE(client.WaitShipped(5));
  using P = std::pair<std::string, std::string>;
  const std::string who = "default/web-1/0f3c/app";
  std::vector<P> got = Records();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], P(who, "two a"));
  EXPECT_EQ(got[1], P(who, "two b"));
  EXPECT_EQ(got[2], P(who, "two c"));
  EXPECT_EQ(got[3], P(who, "three"));
  EXPECT_EQ(got[4], P(who, "three b"));
}

#ifndef _WIN32
// A container log that is a FIFO is never opened: a read of it could wait for ever, and the
// stop with it. The other containers go on.
TEST_F(K8sPodsTest, ALogThatIsNoRegularFileIsSkippedWithAWarning) {
  const std::string fifoPath = Container("default_web-1_1", "pipe") + "/0.log";
  os::testing::FifoProbe fifo(fifoPath);
  ASSERT_TRUE(fifo.Made());
  Append(Container("default_web-1_1", "app") + "/0.log", "one\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(1));
  // The warning and the other container's record come in no fixed order, so this polls for up to 5
  // s, releasing mu before each sleep to let the callback in.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!warnings.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_THAT(warnings, ::testing::ElementsAre("skipping " + fifoPath + ": not a regular file"));
  }
  // The probe is asked after Close, so its answer covers the stop as well as the run.
  EXPECT_TRUE(adapter->Close());
  adapter.reset();
  EXPECT_FALSE(fifo.Opened());
}
#endif

TEST_F(K8sPodsTest, PodFilters) {
  // The pattern is applied to the pod name, not to the directory name, which starts with
  // "default_".
  conf.IncludePodsRe = "^web-";
  Append(Container("default_web-1_1", "c") + "/0.log", "web\n");
  Append(Container("default_db-1_2", "c") + "/0.log", "db\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(1));
  // A pod that appears after the start passes through the same filter.
  Append(Container("default_web-2_3", "c") + "/0.log", "web 2\n");
  ASSERT_TRUE(client.WaitShipped(2));
  std::set<std::string> pods;
  for (const auto& [who, msg] : Records()) pods.insert(who);
  EXPECT_THAT(pods, ::testing::ElementsAre("default/web-1/1/c", "default/web-2/3/c"));
}

TEST_F(K8sPodsTest, BadFilterFailsTheStart) {
  conf.ExcludePodsRe = "(";
  // A local adapter leaves the fixture's own one null, so TearDown has nothing to close.
  K8sPodsAdapter a(conf, std::make_unique<FakeView>(client), base::Clock::Real());
  base::Expected<std::shared_ptr<base::Signal>> s = a.Start();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), ::testing::StartsWith("exclude_pods_re: "));
}

// Pods appear, restart, rotate and go while writers run; every line written arrives once
// with its own pod's and container's names.
TEST_F(K8sPodsTest, AChangingTreeOf500Containers) {
  constexpr int kPods = 50, kContainers = 10, kLines = 20;
  auto podName = [](int p) { return "ns_pod-" + std::to_string(p) + "_uid" + std::to_string(p); };
  auto write = [&](int p, int c, const std::string& file, int from, int to) {
    std::string data;
    for (int i = from; i < to; ++i) {
      data += "p" + std::to_string(p) + " c" + std::to_string(c) + " n" + std::to_string(i) + "\n";
    }
    Append(root + "/" + podName(p) + "/c" + std::to_string(c) + "/" + file, data);
  };
  for (int p = 0; p < kPods / 2; ++p) {
    for (int c = 0; c < kContainers; ++c) {
      Container(podName(p), "c" + std::to_string(c));
      write(p, c, "0.log", 0, kLines);
    }
  }
  Start();
  // The second half of the pods appears while it runs.
  for (int p = kPods / 2; p < kPods; ++p) {
    for (int c = 0; c < kContainers; ++c) {
      Container(podName(p), "c" + std::to_string(c));
      write(p, c, "0.log", 0, kLines);
    }
  }
  // 50 * 10 * 20 = 10000 lines. Waiting for them here ensures that each 0.log is read out before
  // it is succeeded or renamed below.
  const size_t first = kPods * kContainers * kLines;
  ASSERT_TRUE(client.WaitShipped(first, std::chrono::seconds(60)))
      << client.ShippedRecords().size();
  for (int p = 0; p < kPods; ++p) {
    for (int c = 0; c < kContainers; ++c) {
      const std::string dir = root + "/" + podName(p) + "/c" + std::to_string(c);
      if (p % 3 == 0) {
        write(p, c, "1.log", kLines, 2 * kLines);  // restarted
      } else if (p % 3 == 1) {
        // The new name is not a numbered log file, so it cannot pass for another restart; the new
        // 0.log keeps the old number but is a different file.
        fs::rename(dir + "/0.log", dir + "/0.log.20240101-000000");  // rotated
        write(p, c, "0.log", kLines, 2 * kLines);
      } else {
        write(p, c, "0.log", kLines, 2 * kLines);
      }
    }
  }
  const size_t all = 2 * first;
  ASSERT_TRUE(client.WaitShipped(all, std::chrono::seconds(60))) << client.ShippedRecords().size();
  // Pods that go take nothing with them.
  for (int p = 0; p < kPods; p += 7) fs::remove_all(root + "/" + podName(p));
  // Leaves time for the removals to be noticed, so that a line shipped twice because of them would
  // show up below.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::set<std::string> seen;
  for (const auto& [who, msg] : Records()) {
    // "ns/pod-P/uidP/cC" carries "pP cC nI".
    const size_t podAt = who.find("/pod-") + 5;
    const std::string p = who.substr(podAt, who.find('/', podAt) - podAt);
    const std::string c = who.substr(who.rfind('/') + 1);
    EXPECT_EQ(msg.rfind("p" + p + " " + c + " n", 0), 0u) << who << " " << msg;
    // Pod, container and line number make each message unique, so a failed insert is a repeat.
    // With the size check after the loop, each line arrived exactly once.
    EXPECT_TRUE(seen.insert(msg).second) << "twice: " << msg;
  }
  EXPECT_EQ(seen.size(), all);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(errors, ::testing::IsEmpty());
}

// A removed pod stops its containers after their last lines; at Close the remaining pods stop
// the same way.
TEST_F(K8sPodsTest, RemovedPodStopsItsContainersAndCloseStopsTheRest) {
  const std::string gone = Container("ns_gone_1", "c");
  const std::string kept = Container("ns_kept_2", "c");
  Append(gone + "/0.log", "a\n");
  Append(kept + "/0.log", "b\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(2));
  fs::remove_all(root + "/ns_gone_1");
  // Takes mu on each call, since the adapter still logs while the loop below polls.
  auto has = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(debugs.begin(), debugs.end(), line) != debugs.end();
  };
  for (int i = 0; i < 100 && !has("k8s container watcher stopped: " + gone); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(has("k8s container watcher stopped: " + gone));
  // Removing one pod must leave its neighbour's container running.
  EXPECT_FALSE(has("k8s container watcher stopping: " + kept));
  EXPECT_TRUE(adapter->Close());
  std::lock_guard<std::mutex> lock(mu);
  // The removed pod's container may go first, on its own removal event; the kept one is
  // stopped by its pod.
  auto at = [&](const std::string& line) {
    // Gives the index of the first match, or debugs.size() if the line was not logged.
    return std::find(debugs.begin(), debugs.end(), line) - debugs.begin();
  };
  const std::string pod = root + "/ns_kept_2";
  const std::string c = pod + "/c";
  EXPECT_LT(at("signaling containers to stop: " + pod), at("k8s container watcher stopping: " + c));
  EXPECT_LT(at("k8s container watcher stopping: " + c), at("k8s pod watcher stopped: " + pod));
  // Being below the size means that the line was logged, at whatever place.
  EXPECT_LT(at("k8s container watcher stopped: " + c), static_cast<std::ptrdiff_t>(debugs.size()));
  // One for the removed pod and one for the pod stopped by Close; whole lines are compared, so
  // messages that continue with a path are not counted.
  EXPECT_EQ(std::count(debugs.begin(), debugs.end(), "k8s pod watcher stopping"), 2);
}

#ifdef __linux__
// Linux lists one entry per thread of the process in this directory.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Idle containers hold no thread each: the threads with one container are the threads with
// 200, and a write to any of them is still shipped.
TEST_F(K8sPodsTest, ContainersShareAFewThreads) {
  constexpr int kContainers = 200;
  // Spreads 200 containers over 20 pods, ten in each: container 37 is "ns_pod-17_u/c37".
  auto dir = [&](int c) {
    return Container("ns_pod-" + std::to_string(c % 20) + "_u", "c" + std::to_string(c));
  };
  Append(dir(0) + "/0.log", "first 0\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(1));
  // Taken after the first record has shipped, so the shared threads that one container needs are
  // already counted.
  const size_t one = Threads();
  for (int c = 1; c < kContainers; ++c)
    Append(dir(c) + "/0.log", "first " + std::to_string(c) + "\n");
  ASSERT_TRUE(client.WaitShipped(kContainers, std::chrono::seconds(30)));
  // A follower waiting on a rotation may hold a thread for a moment; none does here.
  EXPECT_LE(Threads(), one + 2);
  for (int c = 0; c < kContainers; ++c)
    Append(dir(c) + "/0.log", "second " + std::to_string(c) + "\n");
  ASSERT_TRUE(client.WaitShipped(2 * kContainers, std::chrono::seconds(30)));
  EXPECT_LE(Threads(), one + 2);
  // Order is fixed within a container but not between containers, so the records are grouped
  // before they are compared.
  std::map<std::string, std::vector<std::string>> perContainer;
  for (const auto& [who, msg] : Records()) perContainer[who].push_back(msg);
  ASSERT_EQ(perContainer.size(), size_t{kContainers});
  for (const auto& [who, msgs] : perContainer) {
    const std::string c = who.substr(who.rfind("/c") + 2);
    EXPECT_THAT(msgs, ::testing::ElementsAre("first " + c, "second " + c)) << who;
  }
}
#endif

TEST_F(K8sPodsTest, CloseCompletesWhenShippingHasFailed) {
  // Each attempt to ship fails, and this is set before Start so that the very first one does.
  client.Outcome = [](const fakes::Message&, base::Duration) {
    return std::optional<base::Error>(base::Error("refused"));
  };
  for (int c = 0; c < 5; ++c) {
    Append(Container("ns_pod_1", "c" + std::to_string(c)) + "/0.log", "a\nb\nc\n");
  }
  Start();
  // The signal has to be set by the failure itself, as nobody has called Close yet.
  EXPECT_TRUE(stopped->WaitFor(std::chrono::seconds(10)));
  // Writers go on; nobody ships any more.
  Append(root + "/ns_pod_1/c0/0.log", "d\n");
  EXPECT_TRUE(adapter->Close());
  adapter.reset();
  std::lock_guard<std::mutex> lock(mu);
  // Several containers have lines to ship, so other errors may stand beside this one.
  EXPECT_THAT(errors, ::testing::Contains("Ship(): refused"));
}

}  // namespace
}  // namespace vrx_k8s_pods
