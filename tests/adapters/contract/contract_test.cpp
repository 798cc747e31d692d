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
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/timefmt.h"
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
        Row{"trendmicro", [](base::Clock& c) { return std::make_unique<TrendMicroSource>(c); },
            true},
        Row{"wiz", [](base::Clock& c) { return std::make_unique<WizSource>(c); }, true},
        Row{"1password", [](base::Clock& c) { return std::make_unique<OnePasswordSource>(c); },
            true},
        Row{"office365", [](base::Clock& c) { return std::make_unique<Office365Source>(c); }, true},
        Row{"file", [](base::Clock&) { return std::make_unique<FileSource>(); }},
        Row{"k8s_pods", [](base::Clock&) { return std::make_unique<K8sPodsSource>(); }},
        Row{"s3", [](base::Clock& c) { return std::make_unique<S3Source>(c); }},
        Row{"sqs", [](base::Clock& c) { return std::make_unique<SQSSource>(c); }},
        Row{"sqs-files", [](base::Clock& c) { return std::make_unique<SQSFilesSource>(c); }},
        Row{"imap", [](base::Clock& c) { return std::make_unique<ImapSource>(c); }},
        Row{"gmail", [](base::Clock& c) { return std::make_unique<GmailSource>(c); }, true},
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
