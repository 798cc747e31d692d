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
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "broker_process.h"
#include "dovecot.h"
#include "harness.h"
#include "host/config.h"
#include "host/load.h"
#include "os/env.h"
#include "os/system_watcher.h"
#include "standin.h"
#include "support/fake_client.h"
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
  // Why the row cannot run here, when it cannot.
  virtual std::string Unavailable() const { return {}; }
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
  // With a certificate the API is served over HTTPS.
  VendorSource(base::Clock& clock, std::string row, const nettest::IssuedCert* tls = nullptr)
      : row_(std::move(row)),
        server_(
            clock, [this](const Seen& s) { return answer(s); }, tls) {}
  void Feed(int phase) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = phase * 50 - 49; i <= phase * 50; ++i) fed_.push_back(i);
  }
  std::set<std::string> Expected(int phase) override { return Range(row_, 1, phase * 50); }

 protected:
  virtual Reply answer(const Seen& s) = 0;
  // The records fed and not yet taken (take) or all fed (keep), as JSON objects.
  std::string records(bool take, const std::string& timeKey, const std::string& time,
                      const std::string& idKey = "id") {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = "[";
    for (int i : fed_) {
      if (out.size() > 1) out += ",";
      out += fmt::format(R"({{"{}":"{}","n":"{}","{}":"{}"}})", idKey, i, Marker(row_, i), timeKey,
                         time);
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

class HubSpotSource final : public VendorSource {
 public:
  explicit HubSpotSource(base::Clock& c) : VendorSource(c, "hubspot"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"url=" + server_.URL("/account-info/v3/activity/audit-logs"),
            "access_token=" + std::string(kToken)};
  }
  std::vector<std::string> Secrets() override { return {kToken}; }

 private:
  static constexpr char kToken[] = "hs-contract-t0ken";
  Reply answer(const Seen&) override {
    return JSON(200, R"({"results":)" +
                         records(false, "occurredAt", base::FormatRFC3339(clock_.Now())) +
                         R"(,"paging":{}})");
  }
  base::Clock& clock_;
};

class BoxSource final : public VendorSource {
 public:
  explicit BoxSource(base::Clock& c) : VendorSource(c, "box"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"events_url=" + server_.URL("/2.0/events"), "token_url=" + server_.URL("/oauth2/token"),
            "client_secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret}; }

 private:
  static constexpr char kSecret[] = "box-contract-s3cret";
  Reply answer(const Seen& s) override {
    if (s.Path == "/oauth2/token") return JSON(200, R"({"access_token":"box-access-1"})");
    // The first read only finds the stream's present, so it is answered with no events.
    if (s.Query.count("stream_position") == 0) {
      return JSON(200, R"({"entries":[],"next_stream_position":1})");
    }
    return JSON(200,
                R"({"entries":)" +
                    records(true, "created_at", base::FormatRFC3339(clock_.Now()), "event_id") +
                    R"(,"next_stream_position":2})");
  }
  base::Clock& clock_;
};

class HarmonySource final : public VendorSource {
 public:
  explicit HarmonySource(base::Clock& c) : VendorSource(c, "harmony"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"url=" + server_.URL(), "access_key=" + std::string(kKey)};
  }
  std::vector<std::string> Secrets() override { return {kKey, "hm-contract-bearer"}; }

 private:
  static constexpr char kKey[] = "hm-contract-acc3ss";
  static constexpr char kQuery[] = "/app/laas-logs-api/api/logs_query";
  Reply answer(const Seen& s) override {
    if (s.Path == "/auth/external") return JSON(200, R"({"data":{"token":"hm-contract-bearer"}})");
    if (s.Path == kQuery) return JSON(200, R"({"data":{"taskId":"t"}})");
    if (s.Path == std::string(kQuery) + "/t") {
      return JSON(200, R"({"data":{"state":"Ready","pageTokens":["p"]}})");
    }
    return JSON(200, R"({"data":{"records":)" +
                         records(true, "time", base::FormatRFC3339(clock_.Now())) +
                         R"(,"nextPageToken":"NULL"}})");
  }
  base::Clock& clock_;
};

class ProofpointTapSource final : public VendorSource {
 public:
  explicit ProofpointTapSource(base::Clock& c) : VendorSource(c, "proofpoint_tap") {}
  std::vector<std::string> Params() override {
    return {"url=" + server_.URL("/v2/siem/all"), "secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret}; }

 private:
  static constexpr char kSecret[] = "pp-contract-s3cret";
  Reply answer(const Seen&) override {
    return JSON(200, R"({"messagesDelivered":)" + records(true, "x", "", "GUID") + "}");
  }
};

class ITGlueSource final : public VendorSource {
 public:
  explicit ITGlueSource(base::Clock& c) : VendorSource(c, "itglue") {}
  std::vector<std::string> Params() override {
    return {"base_url=" + server_.URL(), "token=" + std::string(kToken)};
  }
  std::vector<std::string> Secrets() override { return {kToken}; }

 private:
  static constexpr char kToken[] = "itg-contract-t0ken";
  Reply answer(const Seen&) override {
    return JSON(200, R"({"data":)" + records(true, "created_at", "2026-03-10T15:20:00Z") +
                         R"(,"links":{}})");
  }
};

class SublimeSource final : public VendorSource {
 public:
  explicit SublimeSource(base::Clock& c) : VendorSource(c, "sublime"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"base_url=" + server_.URL(), "api_key=" + std::string(kKey)};
  }
  std::vector<std::string> Secrets() override { return {kKey}; }

 private:
  static constexpr char kKey[] = "sub-contract-k3y";
  Reply answer(const Seen& s) override {
    // The probe of each poll takes nothing; its window's page does.
    if (s.Query.count("limit") && s.Query.at("limit")[0] == "1") {
      return JSON(200, R"({"events":[]})");
    }
    return JSON(200, R"({"events":)" +
                         records(true, "created_at", base::FormatRFC3339Nano(clock_.Now())) + "}");
  }
  base::Clock& clock_;
};

class SlackSource final : public VendorSource {
 public:
  explicit SlackSource(base::Clock& c) : VendorSource(c, "slack") {}
  std::vector<std::string> Params() override {
    return {"api_url=" + server_.URL("/audit/v1/logs"), "token=" + std::string(kToken)};
  }
  std::vector<std::string> Secrets() override { return {kToken}; }

 private:
  static constexpr char kToken[] = "xoxp-contract-t0ken";
  Reply answer(const Seen&) override {
    return JSON(200, R"({"entries":)" + records(true, "date_create", "0") +
                         R"(,"response_metadata":{"next_cursor":""}})");
  }
};

class ServiceNowSource final : public VendorSource {
 public:
  explicit ServiceNowSource(base::Clock& c) : VendorSource(c, "servicenow"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"base_url=" + server_.URL(), "password=" + std::string(kPassword)};
  }
  std::vector<std::string> Secrets() override { return {kPassword}; }

 private:
  static constexpr char kPassword[] = "sn-contract-p4ss";
  Reply answer(const Seen&) override {
    return JSON(
        200, R"({"result":)" +
                 records(false, "sys_created_on", base::FormatSpacedUTC(clock_.Now()), "sys_id") +
                 "}");
  }
  base::Clock& clock_;
};

class MimecastSource final : public VendorSource {
 public:
  explicit MimecastSource(base::Clock& c) : VendorSource(c, "mimecast"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"base_url=" + server_.URL(), "client_secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret, "mc-access-token-1"}; }

 private:
  static constexpr char kSecret[] = "mc-contract-s3cret";
  Reply answer(const Seen& s) override {
    if (s.Path == "/oauth/token") {
      return JSON(200, R"({"access_token":"mc-access-token-1","expires_in":3600})");
    }
    // Only six fields are shipped, so the marker rides in eventInfo.
    std::lock_guard<std::mutex> lock(mu_);
    std::string data;
    for (int i : fed_) {
      data += fmt::format(R"({}{{"id":"{}","eventInfo":"{}","eventTime":"{}"}})",
                          data.empty() ? "" : ",", i, Marker(row_, i),
                          base::FormatRFC3339BasicOffset(clock_.Now()));
    }
    return JSON(200, R"({"meta":{"pagination":{"next":""}},"data":[)" + data + "]}");
  }
  base::Clock& clock_;
};

class TrendMicroSource final : public VendorSource {
 public:
  explicit TrendMicroSource(base::Clock& c) : VendorSource(c, "trendmicro") {}
  std::vector<std::string> Params() override {
    return {"region=", "url=" + server_.URL(), "api_token=" + std::string(kToken)};
  }
  std::vector<std::string> Secrets() override { return {kToken}; }

 private:
  static constexpr char kToken[] = "tm-contract-t0ken";
  Reply answer(const Seen&) override {
    return JSON(200,
                R"({"items":)" + records(true, "createdDateTime", "2026-03-10T15:20:00Z") + "}");
  }
};

class ThreatLockerSource final : public VendorSource {
 public:
  explicit ThreatLockerSource(base::Clock& c) : VendorSource(c, "threatlocker") {}
  std::vector<std::string> Params() override {
    return {"base_url=" + server_.URL("/portalapi"), "api_key=" + std::string(kKey)};
  }
  std::vector<std::string> Secrets() override { return {kKey}; }

 private:
  static constexpr char kKey[] = "tl-contract-k3y";
  Reply answer(const Seen& s) override {
    if (s.Path != "/portalapi/SystemAudit/SystemAuditGetByParameters") return JSON(200, "[]");
    return JSON(200, records(true, "dateTime", "2026-03-10T15:20:00Z"));
  }
};

class PrismaSaaSSource final : public VendorSource {
 public:
  explicit PrismaSaaSSource(base::Clock& c)
      : VendorSource(c, "prisma_saas", &vrxtest::SharedTrust().Cert) {}
  std::vector<std::string> Params() override {
    return {"base_url=" + server_.URL(), "client_secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret, "prisma-access-token-1"}; }

 private:
  static constexpr char kSecret[] = "prisma-contract-s3cret";
  Reply answer(const Seen& s) override {
    if (s.Path == "/oauth/token") {
      return JSON(200, R"({"access_token":"prisma-access-token-1","expires_in":3600})");
    }
    return JSON(200, R"({"events":)" + records(true, "timestamp", "2026-03-10T15:20:00Z") + "}");
  }
};

class SentinelOneSource final : public VendorSource {
 public:
  explicit SentinelOneSource(base::Clock& c) : VendorSource(c, "sentinel_one") {}
  std::vector<std::string> Params() override {
    return {"domain=" + server_.URL(), "api_key=" + std::string(kKey)};
  }
  std::vector<std::string> Secrets() override { return {kKey}; }

 private:
  static constexpr char kKey[] = "s1-contract-t0ken";
  Reply answer(const Seen& s) override {
    if (s.Path != "/web/api/v2.1/activities") return JSON(200, R"({"data":[]})");
    return JSON(200, R"({"data":)" + records(true, "createdAt", "2026-03-10T15:20:00Z") + "}");
  }
};

class SophosSource final : public VendorSource {
 public:
  explicit SophosSource(base::Clock& c) : VendorSource(c, "sophos") {}
  std::vector<std::string> Params() override {
    return {"url=" + server_.URL(), "auth_url=" + server_.URL("/api/v2/oauth2/token"),
            "clientsecret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret, "sophos-access-token-1"}; }

 private:
  static constexpr char kSecret[] = "sophos-contract-s3cret";
  Reply answer(const Seen& s) override {
    if (s.Path == "/api/v2/oauth2/token") {
      return JSON(200, R"({"access_token":"sophos-access-token-1","expires_in":3600})");
    }
    return JSON(200, R"({"items":)" + records(true, "created_at", "2026-03-10T15:20:00Z") +
                         R"(,"next_cursor":"c+1","has_more":false})");
  }
};

// The feed's marker file is written in the working directory, so the row runs in a folder of
// its own.
class CatoSource final : public VendorSource {
 public:
  explicit CatoSource(base::Clock& c) : VendorSource(c, "cato") {
    char name[] = "/tmp/contract-cato-XXXXXX";
    folder_ = mkdtemp(name);
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
  }
  ~CatoSource() override {
    std::filesystem::current_path(saved_);
    std::filesystem::remove_all(folder_);
  }
  std::vector<std::string> Params() override {
    return {"url=" + server_.URL("/api/v1/graphql2"), "apikey=" + std::string(kKey)};
  }
  std::vector<std::string> Secrets() override { return {kKey}; }

 private:
  static constexpr char kKey[] = "cato-contract-k3y";
  Reply answer(const Seen&) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string recs;
    for (int i : fed_) {
      if (!recs.empty()) recs += ",";
      recs += fmt::format(R"({{"time":"2026-03-10T15:20:00Z","fieldsMap":{{"n":"{}"}}}})",
                          Marker(row_, i));
    }
    fed_.clear();
    return JSON(
        200, R"({"data":{"eventsFeed":{"marker":"m","accounts":[{"records":[)" + recs + "]}]}}}");
  }
  std::string folder_;
  std::filesystem::path saved_;
};

class CylanceSource final : public VendorSource {
 public:
  explicit CylanceSource(base::Clock& c) : VendorSource(c, "cylance"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"logging_base_url=" + server_.URL(), "app_secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret}; }

 private:
  static constexpr char kSecret[] = "cylance-contract-s3cret";
  Reply answer(const Seen& s) override {
    if (s.Path == "/auth/v2/token") return JSON(200, R"({"access_token":"opaque"})");
    const std::string prefix = "/detections/v2/";
    if (s.Path.rfind(prefix, 0) == 0) {
      const std::string id =
          s.Path.substr(prefix.size(), s.Path.find('/', prefix.size()) - prefix.size());
      return JSON(200, R"({"n":")" + Marker(row_, std::stoi(id)) + R"("})");
    }
    const std::string items =
        s.Path == "/detections/v2"
            ? records(true, "ReceivedTime", base::FormatRFC3339(clock_.Now()), "Id")
            : "[]";
    return JSON(200, R"({"page_items":)" + items + R"(,"page_number":1,"total_pages":1})");
  }
  base::Clock& clock_;
};

// CrowdStrike's API has no endpoint setting: the adapter reaches its vendor's hosts through a
// CONNECT proxy that tunnels every host to the scripted API or the scripted feed, with a
// certificate for those hosts from the test authority. The feed is one long answer to which
// each Feed appends its records.
class FalconSource final : public Source {
 public:
  explicit FalconSource(base::Clock& c)
      : cert_(vrxtest::SharedTrust().CA.Issue(
            {"api.crowdstrike.com", "api.us-2.crowdstrike.com", "firehose.crowdstrike.com"})),
        api_(
            c, [this](const Seen& s) { return answer(s); }, &cert_) {
    nettest::TestServer::Options o;
    o.TLS = &cert_;
    feed_ = std::make_unique<nettest::TestServer>(o, [this](nettest::Conn& conn) { serve(conn); });
    proxy_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(proxy_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(proxy_, 16);
    socklen_t len = sizeof a;
    getsockname(proxy_, reinterpret_cast<sockaddr*>(&a), &len);
    (void)os::Setenv("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    (void)os::Setenv("NO_PROXY", "localhost,127.0.0.1");
    acceptor_ = std::thread([this] { accept(); });
  }
  ~FalconSource() override {
    (void)os::Unsetenv("HTTPS_PROXY");
    (void)os::Unsetenv("NO_PROXY");
    {
      std::lock_guard<std::mutex> lock(mu_);
      ending_ = true;
      cv_.notify_all();
    }
    shutdown(proxy_, SHUT_RDWR);
    close(proxy_);
    acceptor_.join();
    for (std::thread& t : tunnels_) t.join();
    feed_.reset();
  }
  std::vector<std::string> Params() override {
    return {"client_secret=" + std::string(kSecret), "not_before=2000-01-01T00:00:00Z"};
  }
  std::vector<std::string> Secrets() override { return {kSecret, "falcon-contract-tok"}; }
  void Feed(int phase) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = phase * 50 - 49; i <= phase * 50; ++i) {
      pending_ += fmt::format(R"({{"metadata":{{"offset":{},"eventCreationTime":1773156000000}},)"
                              R"("event":{{"DetectName":"{}"}}}})",
                              i, Marker("falconcloud", i)) +
                  "\n";
    }
    cv_.notify_all();
  }
  std::set<std::string> Expected(int phase) override { return Range("falconcloud", 1, phase * 50); }

 private:
  static constexpr char kSecret[] = "falcon-contract-s3cret";
  Reply answer(const Seen& s) {
    if (s.Path == "/oauth2/token") {
      return JSON(201, R"({"access_token":"falcon-contract-tok","expires_in":1799})",
                  {{"X-CS-Region", "us-2"}});
    }
    if (s.Path == "/oauth2/revoke") return JSON(200, R"({"errors":[]})");
    if (s.Path == "/sensors/entities/datafeed/v2") {
      return JSON(200,
                  R"({"resources":[{"dataFeedURL":"https://firehose.crowdstrike.com/)"
                  R"(sensors/entities/datafeed/v1/0?appId=a","refreshActiveSessionInterval":)"
                  R"(1800,"refreshActiveSessionURL":"https://api.us-2.crowdstrike.com/)"
                  R"(sensors/entities/datafeed-actions/v1/0","sessionToken":{"token":"s"}}]})");
    }
    return JSON(200, "{}");
  }
  void serve(nettest::Conn& conn) {
    nettest::TestRequest req;
    if (!nettest::ReadRequest(conn, req)) return;
    if (!conn.Write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")) {
      return;
    }
    while (true) {
      std::string out;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return ending_ || !pending_.empty(); });
        if (ending_) break;
        out.swap(pending_);
      }
      if (!conn.Write(out)) break;
    }
    conn.Close();
  }
  void accept() {
    while (true) {
      const int c = ::accept(proxy_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (ending_) {
        close(c);
        return;
      }
      tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }
  // One CONNECT: the API's hosts go to the API, the feed's to the feed.
  void tunnel(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        close(c);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    const bool feed = head.rfind("CONNECT firehose.", 0) == 0;
    const int up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(feed ? feed_->Port()
                            : static_cast<uint16_t>(std::stoi(
                                  api_.HostPort().substr(api_.HostPort().rfind(':') + 1))));
    if (head.rfind("CONNECT ", 0) != 0 ||
        connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(up);
      close(c);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    auto pipe = [](int from, int to) {
      char b[16384];
      ssize_t n;
      while ((n = recv(from, b, sizeof b, 0)) > 0) {
        if (send(to, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      shutdown(to, SHUT_WR);
    };
    std::thread back(pipe, up, c);
    pipe(c, up);
    back.join();
    close(up);
    close(c);
  }

  nettest::IssuedCert cert_;
  pollingtest::VendorServer api_;
  std::unique_ptr<nettest::TestServer> feed_;
  int proxy_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool ending_ = false;
  std::thread acceptor_;
  std::vector<std::thread> tunnels_;
};

class DuoSource final : public VendorSource {
 public:
  explicit DuoSource(base::Clock& c) : VendorSource(c, "duo", &vrxtest::SharedTrust().Cert) {}
  std::vector<std::string> Params() override {
    return {"api_hostname=" + server_.HostPort(), "secret_key=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret}; }

 private:
  static constexpr char kSecret[] = "duo-contract-s3cret-key";
  Reply answer(const Seen& s) override {
    if (s.Path == "/admin/v1/logs/administrator")
      return JSON(200, R"({"stat":"OK","response":[]})");
    return JSON(200, R"({"stat":"OK","response":{"authlogs":)" +
                         records(true, "isotimestamp", "2026-03-10T15:20:00Z") +
                         R"(,"metadata":{}}})");
  }
};

class WizSource final : public VendorSource {
 public:
  explicit WizSource(base::Clock& c) : VendorSource(c, "wiz") {}
  std::vector<std::string> Params() override {
    return {"url=" + server_.URL("/graphql"), "token_url=" + server_.URL("/oauth/token"),
            "client_secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret, "wiz-access-token-1"}; }

 private:
  static constexpr char kSecret[] = "wiz-contract-s3cret";
  Reply answer(const Seen& s) override {
    if (s.Path == "/oauth/token") {
      return JSON(200, R"({"access_token":"wiz-access-token-1","expires_in":3600})");
    }
    return JSON(200, R"({"data":{"issues":{"nodes":)" +
                         records(true, "createdAt", "2026-03-10T15:20:00Z") +
                         R"(,"pageInfo":{"hasNextPage":false,"endCursor":null}}}})");
  }
};

class OnePasswordSource final : public VendorSource {
 public:
  explicit OnePasswordSource(base::Clock& c)
      : VendorSource(c, "1password", &vrxtest::SharedTrust().Cert) {}
  std::vector<std::string> Params() override {
    return {"endpoint=" + server_.URL(), "token=" + std::string(kToken)};
  }
  std::vector<std::string> Secrets() override { return {kToken}; }

 private:
  static constexpr char kToken[] = "op-contract-t0ken";
  Reply answer(const Seen& s) override {
    if (s.Path != "/api/v1/auditevents") return JSON(200, R"({"items":[],"has_more":false})");
    return JSON(200, R"({"items":)" + records(true, "timestamp", "2026-03-10T15:20:00Z") +
                         R"(,"cursor":"c1","has_more":false})");
  }
};

class OktaSource final : public VendorSource {
 public:
  explicit OktaSource(base::Clock& c) : VendorSource(c, "okta"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"url=" + server_.URL(), "apikey=" + std::string(kKey)};
  }
  std::vector<std::string> Secrets() override { return {kKey}; }

 private:
  static constexpr char kKey[] = "00okta-contract-Ap1key";
  Reply answer(const Seen&) override {
    const std::string next =
        "<" + server_.URL("/api/v1/logs?after=x&limit=1000") + ">; rel=\"next\"";
    return JSON(200, records(true, "published", base::FormatRFC3339(clock_.Now()), "uuid"),
                {{"Link", next}});
  }
  base::Clock& clock_;
};

// A tenant whose listing names one content blob for each phase fed, every time it is asked, as
// the service lists a window of hours.
class Office365Source final : public VendorSource {
 public:
  explicit Office365Source(base::Clock& c) : VendorSource(c, "office365"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"endpoint=" + server_.URL("/api/v1.0/"), "token_url=" + server_.URL("/token"),
            "client_secret=" + std::string(kSecret), "content_types=Audit.General"};
  }
  std::vector<std::string> Secrets() override { return {kSecret, kAccessToken}; }

 private:
  static constexpr char kSecret[] = "o365-contract-s3cret";
  static constexpr char kAccessToken[] = "o365-access-token-1";
  Reply answer(const Seen& s) override {
    if (s.Path == "/token") {
      return JSON(200, fmt::format(R"({{"access_token":"{}","expires_in":3600}})", kAccessToken));
    }
    if (s.Req.Method == "POST") return JSON(200, "{}");
    std::lock_guard<std::mutex> lock(mu_);
    const int phases = static_cast<int>(fed_.size()) / 50;
    if (s.Path.find("/subscriptions/content") != std::string::npos) {
      std::string out = "[";
      for (int p = 1; p <= phases; ++p) {
        if (p > 1) out += ",";
        out += fmt::format(
            R"({{"contentId":"blob-{0}","contentUri":"{1}","contentCreated":"{2}"}})", p,
            server_.URL("/blob/" + std::to_string(p)), base::FormatRFC3339(clock_.Now()));
      }
      return JSON(200, out + "]");
    }
    const int p = s.Path.rfind("/blob/", 0) == 0 ? std::atoi(s.Path.c_str() + 6) : 0;
    if (p < 1 || p > phases) return JSON(404, "{}");
    std::string out = "[";
    for (int i = p * 50 - 49; i <= p * 50; ++i) {
      if (out.size() > 1) out += ",";
      out += fmt::format(R"({{"Id":"id-{}","CreationTime":"2026-03-10T15:20:00","n":"{}"}})", i,
                         Marker(row_, i));
    }
    return JSON(200, out + "]");
  }
  base::Clock& clock_;
};

class MsGraphSource final : public VendorSource {
 public:
  explicit MsGraphSource(base::Clock& c) : VendorSource(c, "ms_graph"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"login_endpoint=" + server_.URL(), "graph_endpoint=" + server_.URL("/v1.0"),
            "client_secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret, kAccessToken}; }

 private:
  static constexpr char kSecret[] = "graph-contract-s3cret";
  static constexpr char kAccessToken[] = "graph-access-token-1";
  Reply answer(const Seen& s) override {
    if (s.Req.Method == "POST") {
      return JSON(200, fmt::format(R"({{"access_token":"{}","expires_in":3600}})", kAccessToken));
    }
    return JSON(200, R"({"value":)" +
                         records(true, "createdDateTime", base::FormatRFC3339(clock_.Now())) + "}");
  }
  base::Clock& clock_;
};

// A Graph tenant whose alerts were created when they were fed; each page holds those created
// within the request's filter, as Graph evaluates it.
class DefenderSource final : public VendorSource {
 public:
  explicit DefenderSource(base::Clock& c) : VendorSource(c, "defender"), clock_(c) {}
  std::vector<std::string> Params() override {
    return {"alerts_url=" + server_.URL("/v1.0/security/alerts_v2"),
            "token_url=" + server_.URL("/t/oauth2/v2.0/token"),
            "client_secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret, kAccessToken}; }
  void Feed(int phase) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = phase * 50 - 49; i <= phase * 50; ++i) created_.emplace_back(i, clock_.Now());
  }

 private:
  static constexpr char kSecret[] = "defender-contract-s3cret";
  static constexpr char kAccessToken[] = "defender-access-token-1";
  Reply answer(const Seen& s) override {
    if (s.Req.Method == "POST") {
      return JSON(200, fmt::format(R"({{"access_token":"{}","expires_in":3599}})", kAccessToken));
    }
    auto f = s.Query.find("$filter");
    if (f == s.Query.end() || f->second.empty()) return JSON(400, "{}");
    // "createdDateTime ge <from> and createdDateTime lt <to>"
    const std::string& text = f->second.front();
    const size_t ge = text.find(" ge "), lt = text.find(" lt "), an = text.find(" and ");
    auto from = base::ParseRFC3339(text.substr(ge + 4, an - ge - 4));
    auto to = base::ParseRFC3339(text.substr(lt + 4));
    if (ge == std::string::npos || lt == std::string::npos || !from || !to) return JSON(400, "{}");
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = "[";
    for (const auto& [i, at] : created_) {
      if (at < *from || at >= *to) continue;
      if (out.size() > 1) out += ",";
      out += fmt::format(R"({{"id":"{}","n":"{}","createdDateTime":"{}"}})", i, Marker(row_, i),
                         base::FormatRFC3339Nano(at));
    }
    return JSON(200, R"({"value":)" + out + "]}");
  }
  std::vector<std::pair<int, base::SysTime>> created_;
  base::Clock& clock_;
};

// Entra ID asks for each interval by a "$filter" of its time field; every record fed so far
// carries the start of the interval that asked first, so that it lies inside it.
class EntraIDSource final : public VendorSource {
 public:
  explicit EntraIDSource(base::Clock& c) : VendorSource(c, "entraid") {}
  std::vector<std::string> Params() override {
    return {"login_endpoint=" + server_.URL(), "graph_endpoint=" + server_.URL(),
            "client_secret=" + std::string(kSecret)};
  }
  std::vector<std::string> Secrets() override { return {kSecret, kAccessToken}; }

 private:
  static constexpr char kSecret[] = "entra-contract-s3cret";
  static constexpr char kAccessToken[] = "entra-access-token-1";
  Reply answer(const Seen& s) override {
    if (s.Req.Method == "POST") {
      return JSON(200, fmt::format(R"({{"access_token":"{}","expires_in":3599}})", kAccessToken));
    }
    const auto filter = s.Query.find("$filter");
    if (filter == s.Query.end() || filter->second.empty()) return JSON(400, "{}");
    const std::string& f = filter->second.front();  // "<field> ge <from> and <field> lt <to>"
    const size_t ge = f.find(" ge "), andAt = f.find(" and ");
    if (ge == std::string::npos || andAt == std::string::npos) return JSON(400, "{}");
    return JSON(200, R"({"value":)" +
                         records(true, f.substr(0, ge), f.substr(ge + 4, andAt - ge - 4)) + "}");
  }
};

// A folder of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/contract-dir-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

std::string Lines(const std::string& row, int phase) {
  std::string text;
  for (int i = phase * 100 - 99; i <= phase * 100; ++i) text += Marker(row, i) + "\n";
  return text;
}

class FileSource final : public Source {
 public:
  FileSource() { Append(log(), ""); }
  std::vector<std::string> Params() override {
    return {"file_path=" + dir_.Path() + "/*.log", "backfill=true"};
  }
  void Feed(int phase) override { Append(log(), Lines("file", phase)); }
  std::set<std::string> Expected(int phase) override { return Range("file", 1, phase * 100); }

 private:
  std::string log() const { return dir_.Path() + "/app.log"; }
  TempDir dir_;
};

// A node's pod log folder holding one pod's container.
class K8sPodsSource final : public Source {
 public:
  K8sPodsSource() { std::filesystem::create_directories(container()); }
  std::vector<std::string> Params() override { return {"root=" + dir_.Path()}; }
  void Feed(int phase) override { Append(container() + "/0.log", Lines("k8s_pods", phase)); }
  std::set<std::string> Expected(int phase) override { return Range("k8s_pods", 1, phase * 100); }

 private:
  std::string container() const { return dir_.Path() + "/default_web-1_uid1/app"; }
  TempDir dir_;
};

// S3 and SQS on one loopback server, named to the adapter through AWS_ENDPOINT_URL: one bucket
// that lists, serves and deletes its objects, and one queue whose received messages stay out of
// sight until they are deleted. SQS's calls are told apart by their X-Amz-Target.
class AWSSource : public Source {
 public:
  AWSSource(base::Clock& clock, std::string row)
      : row_(std::move(row)), server_(clock, [this](const Seen& s) { return answer(s); }) {
    setenv("AWS_ENDPOINT_URL", server_.URL().c_str(), 1);
  }
  ~AWSSource() override { unsetenv("AWS_ENDPOINT_URL"); }
  std::vector<std::string> Secrets() override { return {kSecret}; }

 protected:
  static constexpr char kBucket[] = "my-log-bucket";
  static constexpr char kSecret[] = "aws-contract-s3cret-key";
  std::vector<std::string> credentials() const {
    return {"access_key=AKIACONTRACT", "secret_key=" + std::string(kSecret)};
  }
  std::string queueURL() const { return server_.URL("/123456789012/events"); }
  void put(const std::string& key, std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_["/" + std::string(kBucket) + "/" + key] = std::move(data);
  }
  void send(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(body));
  }
  std::string row_;

 private:
  Reply answer(const Seen& s) {
    if (std::optional<std::string_view> target = s.Req.Headers.Get("X-Amz-Target")) {
      return sqs(std::string(target->substr(target->find('.') + 1)), s.Req.Body);
    }
    std::lock_guard<std::mutex> lock(mu_);
    const std::string bucket = "/" + std::string(kBucket);
    if (s.Req.Method == "HEAD" && s.Path == bucket) {
      return {nettest::TestHTTPServer::Response(200, "", {{"x-amz-bucket-region", "us-east-1"}})};
    }
    if (s.Req.Method == "GET" && s.Path == bucket) {
      const auto asked = s.Query.find("prefix");
      const std::string prefix =
          bucket + "/" + (asked != s.Query.end() && !asked->second.empty() ? asked->second[0] : "");
      std::string out = "<ListBucketResult><IsTruncated>false</IsTruncated>";
      for (const auto& [path, data] : objects_) {
        if (path.rfind(prefix, 0) != 0) continue;
        out += fmt::format("<Contents><Key>{}</Key><Size>{}</Size><ETag>{}</ETag></Contents>",
                           path.substr(bucket.size() + 1), data.size(), etag(data));
      }
      return {nettest::TestHTTPServer::Response(200, out + "</ListBucketResult>")};
    }
    auto it = objects_.find(s.Path);
    if (it == objects_.end()) {
      return {nettest::TestHTTPServer::Response(
          404, "<Error><Code>NoSuchKey</Code><Message>none</Message></Error>")};
    }
    if (s.Req.Method == "DELETE") {
      objects_.erase(it);
      return {nettest::TestHTTPServer::Response(204, "")};
    }
    return {nettest::TestHTTPServer::Response(200, it->second, {{"ETag", etag(it->second)}})};
  }

  Reply sqs(const std::string& op, const std::string& body) {
    base::Expected<base::Value> req = base::ParseJSON(body);
    if (!req || !req->is_object()) return JSON(400, R"({"__type":"InvalidParameterValue"})");
    if (op == "ReceiveMessage") return receive();
    if (op != "DeleteMessageBatch" && op != "ChangeMessageVisibilityBatch") {
      return JSON(400, R"({"__type":"InvalidAction"})");
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::string ok = "[";
    if (const base::Value* entries = req->as_object().if_contains("Entries")) {
      for (const base::Value& e : entries->as_array()) {
        const base::Value* id = e.as_object().if_contains("Id");
        const base::Value* handle = e.as_object().if_contains("ReceiptHandle");
        if (!id || !handle) continue;
        if (op == "DeleteMessageBatch") inFlight_.erase(std::string(handle->as_string()));
        ok += (ok.size() > 1 ? "," : "") + fmt::format(R"({{"Id":"{}"}})", id->as_string());
      }
    }
    return JSON(200, R"({"Successful":)" + ok + R"(],"Failed":[]})");
  }

  // At most ten messages; an empty queue holds the call a moment, as a long poll does.
  Reply receive() {
    std::string out = "[";
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int n = 0; n < 10 && !queue_.empty(); ++n) {
        const std::string handle = "rh-" + std::to_string(++receipts_);
        base::Value msg = base::Object{{"MessageId", "m-" + std::to_string(receipts_)},
                                       {"ReceiptHandle", handle},
                                       {"Body", queue_.front()}};
        out += (out.size() > 1 ? "," : "") + base::WriteJSON(msg);
        inFlight_[handle] = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (out.size() == 1) std::this_thread::sleep_for(100ms);
    return JSON(200, R"({"Messages":)" + out + "]}");
  }

  static std::string etag(const std::string& data) {
    return fmt::format("\"{:016x}\"", std::hash<std::string>{}(data));
  }

  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::deque<std::string> queue_;
  std::map<std::string, std::string> inFlight_;
  uint64_t receipts_ = 0;
  pollingtest::VendorServer server_;  // last: stops before the rest goes
};

// One object of a hundred lines for each phase, deleted once its record is acknowledged.
class S3Source final : public AWSSource {
 public:
  explicit S3Source(base::Clock& c) : AWSSource(c, "s3") {}
  std::vector<std::string> Params() override {
    std::vector<std::string> p = credentials();
    p.push_back(std::string("bucket_name=") + kBucket);
    return p;
  }
  void Feed(int phase) override {
    put("AWSLogs/obj-" + std::to_string(phase) + ".log", Lines(row_, phase));
  }
  std::set<std::string> Expected(int phase) override { return Range(row_, 1, phase * 100); }
};

class SQSSource final : public AWSSource {
 public:
  explicit SQSSource(base::Clock& c) : AWSSource(c, "sqs") {}
  std::vector<std::string> Params() override {
    std::vector<std::string> p = credentials();
    p.push_back("queue_url=" + queueURL());
    return p;
  }
  void Feed(int phase) override {
    for (int i = phase * 50 - 49; i <= phase * 50; ++i) send(Marker(row_, i));
  }
  std::set<std::string> Expected(int phase) override { return Range(row_, 1, phase * 50); }
};

// Each phase puts an object and sends the store's notification of it.
class SQSFilesSource final : public AWSSource {
 public:
  explicit SQSFilesSource(base::Clock& c) : AWSSource(c, "sqs-files") {}
  std::vector<std::string> Params() override {
    std::vector<std::string> p = credentials();
    p.push_back("queue_url=" + queueURL());
    return p;
  }
  void Feed(int phase) override {
    const std::string key = "AWSLogs/obj-" + std::to_string(phase) + ".log";
    put(key, Lines(row_, phase));
    send(fmt::format(
        R"({{"Records":[{{"s3":{{"bucket":{{"name":"{}"}},"object":{{"key":"{}"}}}}}}]}})", kBucket,
        key));
  }
  std::set<std::string> Expected(int phase) override { return Range(row_, 1, phase * 100); }
};

// Dovecot on loopback, started beside the test; plain IMAP, since its authority is not the one
// this process trusts. The platform's site lookup for attachments is answered on loopback too.
class ImapSource final : public Source {
 public:
  explicit ImapSource(base::Clock& clock)
      : platform_(clock, [this](const Seen& s) { return site(s); }) {
    server_ = imaptest::Dovecot::Start(kUser, kPassword, why_);
    setenv("HV_API_URL", platform_.URL().c_str(), 1);
  }
  ~ImapSource() override { unsetenv("HV_API_URL"); }
  std::string Unavailable() const override { return server_ ? "" : why_; }
  std::vector<std::string> Params() override {
    return {"server=" + server_->PlainAddress(),
            "is_insecure=true",
            "from_zero=true",
            "username=" + std::string(kUser),
            "password=" + std::string(kPassword),
            "attachment_ingest_key=" + std::string(kIngestKey)};
  }
  void Feed(int phase) override {
    for (int i = phase * 10 - 9; i <= phase * 10; ++i) {
      server_->Deliver(fmt::format("From: sender@example.com\r\nTo: {0}@example.com\r\n"
                                   "Subject: {1}\r\nMessage-ID: <{1}@example.com>\r\n\r\n"
                                   "Body of {1}.\r\n",
                                   kUser, Marker("imap", i)),
                       std::chrono::system_clock::now());
    }
  }
  std::set<std::string> Expected(int phase) override { return Range("imap", 1, phase * 10); }
  std::vector<std::string> Secrets() override { return {kPassword, kIngestKey}; }

 private:
  static constexpr char kUser[] = "phishing";
  static constexpr char kPassword[] = "imap-contract-pa55";
  static constexpr char kIngestKey[] = "imap-contract-1ngest-key";
  Reply site(const Seen& s) {
    if (s.Path.size() > 4 && s.Path.substr(s.Path.size() - 4) == "/url") {
      return JSON(200, R"({"url":{"artifacts":")" + platform_.URL() + R"("},"certs":{}})");
    }
    return JSON(404, "{}");
  }
  std::string why_;
  pollingtest::VendorServer platform_;
  std::unique_ptr<imaptest::Dovecot> server_;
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
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                     text[end] == '-' || text[end] == '_')) {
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
  // So does the process's one directory watcher, with its thread and its descriptor.
  ASSERT_TRUE(os::AddWatch("/tmp", os::WatchMode::kDirectory, [](const os::WatchEvent&) {}));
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
    if (std::string why = source->Unavailable(); !why.empty()) GTEST_SKIP() << why;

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

// The test event hub on loopback, with a certificate from the authority this process trusts.
// Events sent before a partition's receiver is attached are not collected, so each phase waits
// for both receivers first.
class EventHubSource final : public Source {
 public:
  EventHubSource() : broker_(2, vrxtest::SharedTrust().Cert) {}
  std::vector<std::string> Params() override {
    return {"connection_string=" + broker_.ConnectionString()};
  }
  void Feed(int phase) override {
    for (const char* p : {"0", "1"}) {
      ASSERT_TRUE(broker_.WaitFor(hubtest::Is("attach", "partition", p), 30s));
    }
    for (int i = phase * 20 - 19; i <= phase * 20; ++i) {
      broker_.Command({{"op", "send"},
                       {"partition", i % 2 == 0 ? "0" : "1"},
                       {"bodies", boost::json::array{boost::json::string(Marker("hub", i))}}});
    }
  }
  std::set<std::string> Expected(int phase) override { return Range("hub", 1, phase * 20); }
  std::vector<std::string> Secrets() override { return {hubtest::kKey}; }

 private:
  hubtest::Broker broker_;
};

// Cloud Storage's JSON API on loopback, named to the adapter through STORAGE_EMULATOR_HOST: one
// object of a hundred lines for each phase, deleted once its record is acknowledged.
class GCSSource final : public Source {
 public:
  explicit GCSSource(base::Clock& clock)
      : server_(clock, [this](const Seen& s) { return answer(s); }) {
    setenv("STORAGE_EMULATOR_HOST", server_.HostPort().c_str(), 1);
  }
  ~GCSSource() override { unsetenv("STORAGE_EMULATOR_HOST"); }
  std::vector<std::string> Params() override { return {"service_account_creds=-"}; }
  void Feed(int phase) override {
    std::lock_guard<std::mutex> lock(mu_);
    objects_["obj-" + std::to_string(phase) + ".log"] = {Lines("gcs", phase), ++generation_};
  }
  std::set<std::string> Expected(int phase) override { return Range("gcs", 1, phase * 100); }

 private:
  Reply answer(const Seen& s) {
    static const std::string kObjects = "/storage/v1/b/my-log-bucket/o";
    std::lock_guard<std::mutex> lock(mu_);
    if (s.Req.Method == "GET" && s.Path == kObjects) {
      base::Array items;
      for (const auto& [name, held] : objects_) {
        items.push_back(base::Object{{"name", name},
                                     {"size", std::to_string(held.first.size())},
                                     {"generation", std::to_string(held.second)}});
      }
      return JSON(200, base::WriteJSON(base::Object{{"items", items}}));
    }
    const std::string name = s.Path.substr(std::min(s.Path.size(), kObjects.size() + 1));
    auto it = objects_.find(name);
    if (s.Path.rfind(kObjects + "/", 0) != 0 || it == objects_.end()) {
      return JSON(404, R"({"error":{"code":404}})");
    }
    if (s.Req.Method == "DELETE") {
      objects_.erase(it);
      return {nettest::TestHTTPServer::Response(204, "")};
    }
    return {nettest::TestHTTPServer::Response(200, it->second.first)};
  }

  std::mutex mu_;
  std::map<std::string, std::pair<std::string, int64_t>> objects_;
  int64_t generation_ = 0;
  pollingtest::VendorServer server_;  // last: stops before the rest goes
};

// Pub/Sub's REST API on loopback, named to the adapter through PUBSUB_EMULATOR_HOST: pulled
// messages stay out of sight until acknowledged; a nack puts one back.
class PubSubSource final : public Source {
 public:
  explicit PubSubSource(base::Clock& clock)
      : server_(clock, [this](const Seen& s) { return answer(s); }) {
    setenv("PUBSUB_EMULATOR_HOST", server_.HostPort().c_str(), 1);
  }
  ~PubSubSource() override { unsetenv("PUBSUB_EMULATOR_HOST"); }
  std::vector<std::string> Params() override { return {"service_account_creds=-"}; }
  void Feed(int phase) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = phase * 50 - 49; i <= phase * 50; ++i) queue_.push_back(Marker("pubsub", i));
  }
  std::set<std::string> Expected(int phase) override { return Range("pubsub", 1, phase * 50); }

 private:
  Reply answer(const Seen& s) {
    static const std::string kSub = "/v1/projects/my-project/subscriptions/security-events:";
    if (s.Req.Method != "POST" || s.Path.rfind(kSub, 0) != 0) return JSON(404, "{}");
    const std::string verb = s.Path.substr(kSub.size());
    base::Expected<base::Value> body = base::ParseJSON(s.Req.Body);
    if (!body || !body->is_object()) return JSON(400, "{}");
    std::lock_guard<std::mutex> lock(mu_);
    if (verb == "pull") {
      base::Array got;
      while (!queue_.empty() && got.size() < 100) {
        const std::string id = "ack-" + std::to_string(++acks_);
        got.push_back(
            base::Object{{"ackId", id},
                         {"message", base::Object{{"data", base::Base64Encode(queue_.front())}}}});
        out_[id] = std::move(queue_.front());
        queue_.pop_front();
      }
      return JSON(200, base::WriteJSON(base::Object{{"receivedMessages", got}}));
    }
    const base::Value* ids = body->as_object().if_contains("ackIds");
    const base::Value* deadline = body->as_object().if_contains("ackDeadlineSeconds");
    const bool nack = deadline && deadline->is_int64() && deadline->get_int64() == 0;
    for (const base::Value& id : ids ? ids->as_array() : base::Array()) {
      auto it = out_.find(std::string(id.as_string()));
      if (it == out_.end()) continue;
      if (verb == "acknowledge" || nack) {
        if (nack) queue_.push_back(it->second);
        out_.erase(it);
      }
    }
    return JSON(200, "{}");
  }

  std::mutex mu_;
  std::deque<std::string> queue_;
  std::map<std::string, std::string> out_;
  uint64_t acks_ = 0;
  pollingtest::VendorServer server_;  // last: stops before the rest goes
};

// BigQuery's REST API on loopback, named to the adapter through BIGQUERY_EMULATOR_HOST: every
// query job answers with one row per record fed so far, and every run ships them all again.
class BigQuerySource final : public Source {
 public:
  explicit BigQuerySource(base::Clock& clock)
      : server_(clock, [this](const Seen& s) { return answer(s); }) {
    setenv("BIGQUERY_EMULATOR_HOST", server_.HostPort().c_str(), 1);
  }
  ~BigQuerySource() override { unsetenv("BIGQUERY_EMULATOR_HOST"); }
  std::vector<std::string> Params() override {
    return {"service_account_creds=-", "query_interval=2s"};
  }
  void Feed(int phase) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = phase * 50 - 49; i <= phase * 50; ++i) rows_.push_back(Marker("bigquery", i));
  }
  std::set<std::string> Expected(int phase) override { return Range("bigquery", 1, phase * 50); }

 private:
  Reply answer(const Seen& s) {
    static const base::Array kFields{base::Object{{"name", "n"}, {"type", "STRING"}}};
    if (s.Req.Method == "POST") return JSON(200, R"({"jobReference":{"location":"US"}})");
    if (s.Path.find("/tables/") != std::string::npos) {
      return JSON(200,
                  base::WriteJSON(base::Object{{"schema", base::Object{{"fields", kFields}}}}));
    }
    std::lock_guard<std::mutex> lock(mu_);
    base::Array rows;
    for (const std::string& r : rows_) {
      rows.push_back(base::Object{{"f", base::Array{base::Object{{"v", r}}}}});
    }
    return JSON(200, base::WriteJSON(base::Object{{"jobComplete", true},
                                                  {"schema", base::Object{{"fields", kFields}}},
                                                  {"rows", rows}}));
  }

  std::mutex mu_;
  std::vector<std::string> rows_;
  pollingtest::VendorServer server_;  // last: stops before the rest goes
};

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
        Row{"hubspot", [](base::Clock& c) { return std::make_unique<HubSpotSource>(c); }, true},
        Row{"box", [](base::Clock& c) { return std::make_unique<BoxSource>(c); }, true},
        Row{"harmony", [](base::Clock& c) { return std::make_unique<HarmonySource>(c); }, true},
        Row{"okta", [](base::Clock& c) { return std::make_unique<OktaSource>(c); }, true},
        Row{"duo", [](base::Clock& c) { return std::make_unique<DuoSource>(c); }, true},
        Row{"sophos", [](base::Clock& c) { return std::make_unique<SophosSource>(c); }, true},
        Row{"cato", [](base::Clock& c) { return std::make_unique<CatoSource>(c); }, true},
        Row{"cylance", [](base::Clock& c) { return std::make_unique<CylanceSource>(c); }, true},
        Row{"falconcloud", [](base::Clock& c) { return std::make_unique<FalconSource>(c); }},
        Row{"trendmicro", [](base::Clock& c) { return std::make_unique<TrendMicroSource>(c); },
            true},
        Row{"wiz", [](base::Clock& c) { return std::make_unique<WizSource>(c); }, true},
        Row{"1password", [](base::Clock& c) { return std::make_unique<OnePasswordSource>(c); },
            true},
        Row{"office365", [](base::Clock& c) { return std::make_unique<Office365Source>(c); }, true},
        Row{"ms_graph", [](base::Clock& c) { return std::make_unique<MsGraphSource>(c); }, true},
        Row{"defender", [](base::Clock& c) { return std::make_unique<DefenderSource>(c); }, true},
        Row{"entraid", [](base::Clock& c) { return std::make_unique<EntraIDSource>(c); }, true},
        Row{"file", [](base::Clock&) { return std::make_unique<FileSource>(); }},
        Row{"k8s_pods", [](base::Clock&) { return std::make_unique<K8sPodsSource>(); }},
        Row{"s3", [](base::Clock& c) { return std::make_unique<S3Source>(c); }},
        Row{"sqs", [](base::Clock& c) { return std::make_unique<SQSSource>(c); }},
        Row{"sqs-files", [](base::Clock& c) { return std::make_unique<SQSFilesSource>(c); }},
        Row{"imap", [](base::Clock& c) { return std::make_unique<ImapSource>(c); }},
        Row{"gmail", [](base::Clock& c) { return std::make_unique<GmailSource>(c); }, true},
        Row{"azure_event_hub", [](base::Clock&) { return std::make_unique<EventHubSource>(); },
            true},
        Row{"gcs", [](base::Clock& c) { return std::make_unique<GCSSource>(c); }},
        Row{"pubsub", [](base::Clock& c) { return std::make_unique<PubSubSource>(c); }},
        Row{"bigquery", [](base::Clock& c) { return std::make_unique<BigQuerySource>(c); }},
        Row{"proofpoint_tap",
            [](base::Clock& c) { return std::make_unique<ProofpointTapSource>(c); }, true},
        Row{"itglue", [](base::Clock& c) { return std::make_unique<ITGlueSource>(c); }, true},
        Row{"sublime", [](base::Clock& c) { return std::make_unique<SublimeSource>(c); }, true},
        Row{"prisma_saas", [](base::Clock& c) { return std::make_unique<PrismaSaaSSource>(c); },
            true},
        Row{"sentinel_one", [](base::Clock& c) { return std::make_unique<SentinelOneSource>(c); },
            true},
        Row{"threatlocker", [](base::Clock& c) { return std::make_unique<ThreatLockerSource>(c); },
            true},
        Row{"slack", [](base::Clock& c) { return std::make_unique<SlackSource>(c); }, true},
        Row{"servicenow", [](base::Clock& c) { return std::make_unique<ServiceNowSource>(c); },
            true},
        Row{"mimecast", [](base::Clock& c) { return std::make_unique<MimecastSource>(c); }, true}),
    [](const ::testing::TestParamInfo<Row>& info) {
      std::string name = info.param.key;
      std::replace(name.begin(), name.end(), '-', '_');  // test names take no dash
      return name;
    });

}  // namespace
