// The contract every adapter type keeps, one row per type: started from the example on its
// documentation page, it delivers what its source holds, goes on delivering after the platform
// cuts its connection, closes promptly, closes a second time harmlessly, leaves no thread and no
// descriptor behind and never writes its secrets to the log. Time runs on a fake clock that
// moves twenty times faster than the real one, so that pollers' intervals pass in moments.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/timefmt.h"
#include "fake_sink.h"
#include "host/config.h"
#include "host/load.h"
#include "os/env.h"
#include "standin.h"
#include "test_trust.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace {

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
size_t Threads() { return Entries("/proc/self/task"); }
// What the open descriptors are, for a failure message.
std::string DescriptorNames() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + "=" + (n > 0 ? target : "?") + " ";
    }
    closedir(d);
  }
  return out;
}
// One less for the descriptor that reading the folder takes.
size_t Descriptors() { return Entries("/proc/self/fd") - 1; }

std::string Marker(const std::string& row, int i) { return "rec-" + row + "-" + std::to_string(i); }

// The first YAML block of the adapter's documentation page.
std::string DocumentedExample(const std::string& key) {
  std::ifstream f(std::string(HV_SOURCE_DIR) + "/docs/adapters/" + key + ".md");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string page = ss.str();
  const size_t start = page.find("```yaml\n");
  if (start == std::string::npos) return {};
  const size_t end = page.find("```", start + 8);
  return page.substr(start + 8, end - start - 8);
}

// A clock that runs twenty times faster than the real one while the test lives.
class FastClock {
 public:
  FastClock() {
    ticker_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(1ms);
        Clock.Advance(20ms);
      }
    });
  }
  ~FastClock() {
    stop_ = true;
    ticker_.join();
  }
  base::FakeClock Clock{base::SysTime(std::chrono::seconds(1773156000))};

 private:
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

// One adapter type's source: what to lay over its documented example, and how to make records
// appear in it. Phase 1 comes before the platform's cut, phase 2 after it.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::vector<std::string> Params() { return {}; }
  virtual void Feed(int phase) = 0;
  // The markers that must have arrived once phase has been fed; none for a source whose
  // records carry no marker (then at least one record must arrive).
  virtual std::set<std::string> Expected(int phase) = 0;
  // The adapter ends by itself once its source is read.
  virtual bool Finite() const { return false; }
  virtual std::vector<std::string> Secrets() { return {}; }
};

std::set<std::string> Range(const std::string& row, int from, int to) {
  std::set<std::string> out;
  for (int i = from; i <= to; ++i) out.insert(Marker(row, i));
  return out;
}

class StdinSource final : public Source {
 public:
  StdinSource() {
    EXPECT_EQ(pipe(fds_), 0);
    saved_ = dup(0);
    dup2(fds_[0], 0);
  }
  void Feed(int phase) override {
    std::string text;
    for (int i = phase * 100 - 99; i <= phase * 100; ++i) text += Marker("stdin", i) + "\n";
    EXPECT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::set<std::string> Expected(int phase) override { return Range("stdin", 1, phase * 100); }
  ~StdinSource() override {
    dup2(saved_, 0);
    for (int fd : {fds_[0], fds_[1], saved_}) close(fd);
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

class SimulatorSource final : public Source {
 public:
  SimulatorSource() {
    char name[] = "/tmp/contract-sim-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    std::string text;
    for (int i = 1; i <= 20'000; ++i) text += Marker("simulator", i) + " payload\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~SimulatorSource() override { unlink(path_.c_str()); }
  std::vector<std::string> Params() override {
    return {"file_path=" + path_, "is_replay_timing=false"};
  }
  void Feed(int) override {}
  std::set<std::string> Expected(int) override { return Range("simulator", 1, 20'000); }
  bool Finite() const override { return true; }

 private:
  std::string path_;
};

class SyslogSource final : public Source {
 public:
  SyslogSource() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    close(s);
  }
  std::vector<std::string> Params() override { return {"port=" + std::to_string(port_)}; }
  void Feed(int phase) override {
    int s = -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 500; ++tries) {
      s = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      close(s);
      s = -1;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(s, 0);
    std::string text;
    for (int i = phase * 100 - 99; i <= phase * 100; ++i) {
      text += "<13>Mar 10 15:20:00 host app: " + Marker("syslog", i) + "\n";
    }
    EXPECT_EQ(send(s, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(s);
  }
  std::set<std::string> Expected(int phase) override { return Range("syslog", 1, phase * 100); }

 private:
  uint16_t port_ = 0;
};

class EVTXSource final : public Source {
 public:
  explicit EVTXSource(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> Params() override { return {"file_path=" + path_}; }
  void Feed(int) override {}
  std::set<std::string> Expected(int) override { return {}; }
  bool Finite() const override { return true; }

 private:
  std::string path_;
};

// A vendor API on loopback that holds the records fed so far; each answer of the vendor's form
// carries them (Bitwarden's once each, the log readers' every time, as a log keeps them).
class VendorSource : public Source {
 public:
  VendorSource(base::Clock& clock, std::string row)
      : row_(std::move(row)), server_(clock, [this](const Seen& s) { return answer(s); }) {}
  void Feed(int phase) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = phase * 50 - 49; i <= phase * 50; ++i) fed_.push_back(i);
  }
  std::set<std::string> Expected(int phase) override { return Range(row_, 1, phase * 50); }

 protected:
  virtual Reply answer(const Seen& s) = 0;
  // The records fed and not yet taken (take) or all fed (keep), as JSON objects.
  std::string records(bool take, const std::string& timeKey, const std::string& time) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = "[";
    for (int i : fed_) {
      if (out.size() > 1) out += ",";
      out += fmt::format(R"({{"id":"{}","n":"{}","{}":"{}"}})", i, Marker(row_, i), timeKey, time);
    }
    if (take) fed_.clear();
    return out + "]";
  }
  std::string row_;
  std::mutex mu_;
  std::vector<int> fed_;
  pollingtest::VendorServer server_;
};

class BitwardenSource final : public VendorSource {
 public:
  explicit BitwardenSource(base::Clock& c) : VendorSource(c, "bitwarden") {}
  std::vector<std::string> Params() override {
    return {"region=", "token_endpoint_url=" + server_.URL("/connect/token"),
            "events_base_url=" + server_.URL(), "client_secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret, "bw-access-token-1"}; }

 private:
  static constexpr char kSecret[] = "bw-contract-s3cret";
  Reply answer(const Seen& s) override {
    if (s.Path == "/connect/token") {
      return JSON(200, R"({"access_token":"bw-access-token-1","expires_in":3600})");
    }
    return JSON(200, R"({"data":)" + records(true, "date", "2026-03-10T15:20:00Z") + "}");
  }
};

class ZendeskSource final : public VendorSource {
 public:
  explicit ZendeskSource(base::Clock& c) : VendorSource(c, "zendesk"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"base_url=" + server_.URL(), "api_token=" + std::string(kToken)};
  }
  std::vector<std::string> Secrets() override { return {kToken}; }

 private:
  static constexpr char kToken[] = "zd-contract-t0ken";
  Reply answer(const Seen&) override {
    return JSON(200, R"({"audit_logs":)" +
                         records(false, "created_at", base::FormatRFC3339(clock_.Now())) +
                         R"(,"meta":{"has_more":false},"links":{"next":null}})");
  }
  base::Clock& clock_;
};

class PandaDocSource final : public VendorSource {
 public:
  explicit PandaDocSource(base::Clock& c) : VendorSource(c, "pandadoc"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"url=" + server_.URL("/public/v1/logs"), "api_key=" + std::string(kKey)};
  }
  std::vector<std::string> Secrets() override { return {kKey}; }

 private:
  static constexpr char kKey[] = "pd-contract-k3y";
  Reply answer(const Seen&) override {
    std::string t = base::FormatRFC3339(clock_.Now());
    return JSON(200, R"({"results":)" + records(false, "request_time", t) + "}");
  }
  base::Clock& clock_;
};

class GmailSource final : public VendorSource {
 public:
  explicit GmailSource(base::Clock& c) : VendorSource(c, "gmail") {}
  std::vector<std::string> Params() override {
    return {"base_url=" + server_.URL(), "token_url=" + server_.URL("/token"),
            "client_secret=" + std::string(kSecret), "refresh_token=" + std::string(kRefresh)};
  }
  std::vector<std::string> Secrets() override { return {kSecret, kRefresh, kAccess}; }

 private:
  static constexpr char kSecret[] = "gm-contract-s3cret";
  static constexpr char kRefresh[] = "gm-contract-refresh";
  static constexpr char kAccess[] = "gm-contract-access";
  Reply answer(const Seen& s) override {
    const std::string messages = "/gmail/v1/users/me/messages";
    if (s.Path == "/token") {
      return JSON(200, R"({"access_token":")" + std::string(kAccess) + R"(","expires_in":3600})");
    }
    if (s.Path == messages) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string list;
      for (int i : fed_) list += (list.empty() ? "" : ",") + fmt::format(R"({{"id":"{}"}})", i);
      return JSON(200, R"({"messages":[)" + list + "]}");
    }
    if (s.Path.rfind(messages + "/", 0) == 0) {
      const std::string id = s.Path.substr(messages.size() + 1);
      return JSON(200,
                  fmt::format(R"({{"id":"{}","snippet":"{}"}})", id, Marker(row_, std::stoi(id))));
    }
    return JSON(200, "{}");  // settings: nothing set
  }
};

struct Row {
  const char* key;
  std::function<std::unique_ptr<Source>(base::Clock&)> make;
  // Run on the fast clock: pollers, whose intervals are long. Streams keep real time, since
  // their volume would meet the client's write limits twenty times too soon.
  bool fast = false;
};

// The markers found in what arrived, gathered as records come: the stand-in asks while it holds
// its lock, so each record is read once.
struct Markers {
  std::set<std::string> got;
  size_t seen = 0;

  void Add(const std::vector<vrxtest::Arrived>& recs) {
    for (; seen < recs.size(); ++seen) {
      const std::string text = base::WriteJSON(recs[seen].Record);
      for (size_t at = text.find("rec-"); at != std::string::npos; at = text.find("rec-", at + 4)) {
        size_t end = at + 4;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
          ++end;
        }
        got.insert(text.substr(at, end - at));
      }
    }
  }
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.key; }

class Contract : public ::testing::TestWithParam<Row> {};

TEST_P(Contract, DeliversSurvivesAReconnectClosesTwiceAndLeavesNothing) {
  const Row& row = GetParam();
  const vrxtest::Trust& trust = vrxtest::SharedTrust();
  FastClock fast;
  // The process's shared timer thread serves every adapter to come: it is no adapter's leak.
  base::Clock::Real().Cancel(base::Clock::Real().Schedule(base::kForever, [] {}));
  // Counted before the platform and the source exist, and again after they are gone, so that
  // only what the adapter left behind can differ.
  const size_t threads = Threads(), fds = Descriptors();
  const std::string fdsBefore = DescriptorNames();
  std::string all;
  std::vector<std::string> secrets;
  {
    vrxtest::StandIn standin(trust.Cert.CertFile, trust.Cert.KeyFile, {});
    std::unique_ptr<Source> source = row.make(fast.Clock);
    if (!source) GTEST_SKIP() << "no test data for this row";

    const std::string example = DocumentedExample(row.key);
    ASSERT_FALSE(example.empty()) << "docs/adapters/" << row.key << ".md has no YAML example";
    base::Expected<std::vector<host::Configuration>> confs =
        host::DecodeConfigs(example, base::Format::kYAML);
    ASSERT_TRUE(confs) << confs.error().Text();
    ASSERT_EQ(confs->size(), 1u);
    host::Configuration conf = std::move((*confs)[0]);
    std::vector<std::string> params = source->Params();
    params.push_back("client_options.dest_url=" + standin.URL());
    params.push_back("client_options.hostname=contract-" + std::string(row.key));
    ASSERT_TRUE(host::ParseConfigsFromParams(row.key, params, conf));
    host::AdapterConfig* member = conf.General.Member(row.key);
    ASSERT_NE(member, nullptr);
    secrets = source->Secrets();
    secrets.push_back(member->ClientOptions().Identity.InstallationKey);
    pollingtest::LogLines log;
    log.Attach(member->ClientOptions());

    base::Expected<utils::Started> started =
        member->Start(row.fast ? base::Context(fast.Clock) : base::Context());
    ASSERT_TRUE(started) << started.error().Text();
    source->Feed(1);

    Markers markers;
    const std::set<std::string> want = source->Expected(2);
    auto arrivedAll = [&](const std::vector<vrxtest::Arrived>& recs) {
      markers.Add(recs);
      if (want.empty()) return !recs.empty();
      return std::includes(markers.got.begin(), markers.got.end(), want.begin(), want.end());
    };
    // Cut as soon as something has arrived, so that a finite source is cut in its stride.
    ASSERT_TRUE(standin.WaitFor([](const auto& recs) { return !recs.empty(); }, 30s)) << log.All();
    standin.Cut();
    source->Feed(2);
    ASSERT_TRUE(standin.WaitFor(arrivedAll, 60s)) << log.All();
    // A small finite source may be read to its end before the cut takes effect.
    if (!source->Finite()) {
      EXPECT_GE(standin.Connections(), 2);
    } else {
      EXPECT_TRUE(started->Stopped->WaitFor(60s));
    }

    const auto closing = std::chrono::steady_clock::now();
    EXPECT_TRUE(started->Adapter->Close()) << log.All();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
    EXPECT_TRUE(started->Adapter->Close());
    EXPECT_TRUE(started->Stopped->IsClosed());
    started->Adapter.reset();
    all = log.All();
  }

  for (int i = 0; i < 300 && (Threads() > threads || Descriptors() > fds); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(Threads(), threads);
  EXPECT_LE(Descriptors(), fds) << fdsBefore << "\n" << DescriptorNames();
  for (const std::string& secret : secrets) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "the log shows " << secret;
  }
}

std::unique_ptr<Source> EVTXRow(base::Clock&) {
  std::string data = os::Getenv("ADAPTER_TEST_DATA");
  if (data.empty()) return nullptr;
  return std::make_unique<EVTXSource>(data + "/evtx/System.evtx");
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, Contract,
    ::testing::Values(
        Row{"stdin", [](base::Clock&) { return std::make_unique<StdinSource>(); }},
        Row{"simulator", [](base::Clock&) { return std::make_unique<SimulatorSource>(); }},
        Row{"syslog", [](base::Clock&) { return std::make_unique<SyslogSource>(); }},
        Row{"evtx", EVTXRow},
        Row{"bitwarden", [](base::Clock& c) { return std::make_unique<BitwardenSource>(c); }, true},
        Row{"zendesk", [](base::Clock& c) { return std::make_unique<ZendeskSource>(c); }, true},
        Row{"pandadoc", [](base::Clock& c) { return std::make_unique<PandaDocSource>(c); }, true},
        Row{"gmail", [](base::Clock& c) { return std::make_unique<GmailSource>(c); }, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.key); });

}  // namespace
