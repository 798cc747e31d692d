// The platform on loopback over TLS, keeping state across calls, with one request log.
// The REST side keeps its sensors (their tags, isolation and seal) and the tasks sent to them;
// the streaming side keeps the header of every connection and an outbox of messages that
// survives dropped connections. A task sent to a sensor is answered on the stream, as the
// platform does: first its "CLOUD_NOTIFICATION", then one response, both routed under the
// task's investigation id. Paths are split into segments before each is percent-decoded, as a
// web server does, so an id that was not escaped names another resource here too. The REST side
// also keeps the audit log, paged by cursor; the hive's records with their entity tags; the
// payloads, whose bytes pass only through signed URLs into the object store at "/store/"; the
// user groups with their members, owners, permissions and logs; the organization's error
// records; and each sensor's data overview.
//
// The organization's site URLs name the REST host itself under "search" and "ai" (without a
// scheme and with a trailing slash, as the platform sometimes gives them), under "cases" and
// under "replay" (without a scheme and with trailing slashes), and under "hooks". The replay
// service at "/" pages a query over three pages by cursor; the hooks service takes posts at
// "/<oid>/<hook name>". A test's handler, once set, answers every other request in place of the
// stand-in's own resources.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/compress.h"
#include "base/encoding.h"
#include "base/json.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/test_authority.h"
#include "net/url.h"
#include "test_server.h"
#include "test_ws_server.h"

namespace halvora::testing {

struct Reply {
  int Status = 200;  // 0 drops the connection without an answer
  std::string Body = "{}";
  std::vector<std::pair<std::string, std::string>> Headers;  // beside its JSON Content-Type
};

class PlatformStandin {
 public:
  static constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
  static constexpr const char* kToken = "tok-1";

  using Handler = std::function<Reply(const nettest::TestRequest&)>;
  // The same, given the request's body as a JSON object (empty when it is none).
  using BodyHandler = std::function<Reply(const nettest::TestRequest&, const base::Object& body)>;
  // Given any request on the REST host first; a reply answers it in place of everything else.
  using Refusal = std::function<std::optional<Reply>(const nettest::TestRequest&)>;
  // When the stand-in's payloads were made.
  static constexpr uint64_t kCreated = 1700000000000;

  // Serves under a certificate of its own from the process's authority.
  PlatformStandin() : PlatformStandin(nullptr) {}
  explicit PlatformStandin(const nettest::IssuedCert& cert) : PlatformStandin(&cert) {}
  ~PlatformStandin() {
    update([&] { done_ = true; });
    stream_.CutAll();
  }

  std::string APIURL() const { return "https://127.0.0.1:" + std::to_string(rest_.Port()); }
  std::string URL() const { return APIURL(); }
  std::string StreamHost() const { return "127.0.0.1:" + std::to_string(stream_.Port()); }

  void AddSensor(const std::string& sid, const std::string& hostname,
                 std::set<std::string> tags = {}) {
    update([&] { sensors_[sid] = {hostname, std::move(tags)}; });
  }
  // The sensors and everything about them, one line each: to show that nothing changed.
  std::string State() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& [sid, s] : sensors_) {
      out += fmt::format("{} {} [{}]{}{}\n", sid, s.hostname, fmt::join(s.tags, ","),
                         s.isolated ? " isolated" : "", s.sealed ? " sealed" : "");
    }
    return out;
  }

  // Listings hand out this many sensors (in id order) or audit events (in order) a page.
  void PageSize(size_t n) {
    update([&] { pageSize_ = n; });
  }
  // The next `times` requests for the listing page of this sensor continuation token ("" is
  // the first page) or audit cursor ("-" is the first page) get a 500.
  void FailPage(std::string token, int times) {
    update([&] { failing_[std::move(token)] = times; });
  }
  // Requests for the listing page of this token or cursor get no answer until HangPage("").
  void HangPage(std::string token) {
    update([&] { hangToken_ = std::move(token); });
  }
  // Waits until n listing requests have been left hanging.
  bool WaitHungPages(size_t n) {
    return waitFor([&] { return hungPages_ >= n; });
  }

  // An audit event, logged after the others.
  void AddAuditEvent(const std::string& json) {
    auto v = base::ParseJSON(json);
    EXPECT_TRUE(v) << json;
    update([&] { audit_.push_back(v ? *v : base::Value()); });
  }

  // Stores a hive record (its "data" and "usr_mtd"; the system metadata is the stand-in's) as
  // a write would.
  void PutHiveRecord(const std::string& hive, const std::string& key, const std::string& json) {
    update([&] { storeHive(hive, key, parsedObject(json)); });
  }
  base::Object HiveRecord(const std::string& hive, const std::string& key) const {
    std::lock_guard lk(mu_);
    const auto h = hives_.find(hive);
    if (h == hives_.end() || !h->second.contains(key)) return {};
    return h->second.at(key);
  }
  // Once the next read of this record has been answered, another writer stores `json` in its
  // place, under a new entity tag, before the reader can write.
  void RaceHiveWrite(std::string hive, std::string key, const std::string& json) {
    base::Object record = parsedObject(json);
    update([&] { race_ = HiveRace{std::move(hive), std::move(key), std::move(record)}; });
  }

  // A user group with no members, owners or permissions, in place of one of the same id.
  void AddGroup(const std::string& gid, const std::string& name) {
    update([&] { groups_[gid] = GroupState{name, {}, {}, {}}; });
  }
  // An error record of the organization, dismissed by its component.
  void AddOrgError(const std::string& component, const std::string& error) {
    update([&] { orgErrors_[component] = error; });
  }
  // The groups and error records, one line each: to show what changed.
  std::string AccountState() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& [gid, g] : groups_) {
      out +=
          fmt::format("group {} {} members [{}] owners [{}] perms [{}]\n", gid, g.name,
                      fmt::join(g.members, ","), fmt::join(g.owners, ","), fmt::join(g.perms, ","));
    }
    for (const auto& [component, error] : orgErrors_) {
      out += fmt::format("error {}: {}\n", component, error);
    }
    return out;
  }

  // The object store's contents, by payload name.
  std::map<std::string, std::string> Objects() const {
    std::lock_guard lk(mu_);
    return objects_;
  }
  void PutObject(const std::string& name, std::string bytes) {
    update([&] { objects_[name] = std::move(bytes); });
  }

  // A hook that takes posts made with this secret; what each took, in order.
  void AddHook(const std::string& name, std::string secret) {
    update([&] { hooks_[name].secret = std::move(secret); });
  }
  std::vector<std::string> HookBodies(const std::string& name) const {
    std::lock_guard lk(mu_);
    const auto it = hooks_.find(name);
    return it == hooks_.end() ? std::vector<std::string>() : it->second.taken;
  }
  // The "hooks" site URL given from now on; std::nullopt gives this same host, as at first.
  void SetHooksEntry(std::optional<std::string> entry) {
    update([&] { hooksEntry_ = std::move(entry); });
  }

  // Answers whatever `f` gives a reply for, before anything else, until Refuse(nullptr).
  void Refuse(Refusal f) {
    update([&] { refuse_ = std::move(f); });
  }

  // Keeps the stream's messages back (they stay queued) until Hold(false).
  void Hold(bool hold) {
    update([&] { hold_ = hold; });
  }
  // Follows every task's response with the sensor's "done".
  void AnswerDone(bool done) {
    update([&] { answerDone_ = done; });
  }
  // Ends the stream connection in use; queued messages wait for the next one.
  void DropStream() {
    update([&] { ++dropped_; });
  }
  // New stream connections get no answer to their upgrade while set.
  void HangUpgrades(bool hang) {
    update([&] { hang_ = hang; });
  }
  // A message of the platform's own, queued behind the others.
  void Emit(std::string message) {
    update([&] { outbox_.push_back(std::move(message)); });
  }

  // Answers every REST request but the site-URL lookups and the replay pages from now on.
  void On(Handler h) {
    On([h = std::move(h)](const nettest::TestRequest& r, const base::Object&) { return h(r); });
  }
  void On(BodyHandler h) {
    update([&] { handler_ = std::move(h); });
  }
  // The stand-in's own answers again.
  void Off() {
    update([&] { handler_ = nullptr; });
  }
  // Site URLs without any of the services, from the next lookup on.
  void DropSites() {
    update([&] { sites_ = false; });
  }
  // The "replay" site URL given from now on; by default this same host.
  void SetReplayEntry(std::string entry) {
    update([&] { replayEntry_ = std::move(entry); });
  }
  // The next replay request for this cursor gets a 500.
  void FailOnce(std::string cursor) {
    update([&] { failCursor_ = std::move(cursor); });
  }

  // Every REST request but the site-URL lookups, in order.
  std::vector<nettest::TestRequest> Requests() const {
    std::vector<nettest::TestRequest> out;
    for (auto& r : rest_.Requests()) {
      if (!isSiteLookup(r)) out.push_back(r);
    }
    return out;
  }
  // Every REST request, site-URL lookups included.
  std::vector<nettest::TestRequest> AllRequests() const { return rest_.Requests(); }
  size_t Total() const { return rest_.Requests().size(); }
  static std::string PathOf(const nettest::TestRequest& r) {
    return r.Target.substr(0, r.Target.find('?'));
  }
  // The query values of a request.
  static net::Values QueryOf(const nettest::TestRequest& r) {
    const size_t q = r.Target.find('?');
    if (q == std::string::npos) return {};
    auto v = net::ParseQuery(r.Target.substr(q + 1));
    EXPECT_TRUE(v) << r.Target;
    return v ? *v : net::Values();
  }
  // The form values of a request's body.
  static net::Values FormOf(const nettest::TestRequest& r) {
    auto v = net::ParseQuery(r.Body);
    EXPECT_TRUE(v) << r.Body;
    return v ? *v : net::Values();
  }
  // The request's body as a JSON object; empty when it is none.
  static base::Object Body(const nettest::TestRequest& r) {
    auto v = base::ParseJSON(r.Body);
    return v && v->is_object() ? v->get_object() : base::Object();
  }

  // An organization on this host, holding a token and, when given, an API key and a user id.
  std::shared_ptr<Organization> Org(const std::string& apiKey = "", const std::string& uid = "") {
    ClientOptions o;
    o.OID = kOID;
    o.URL = URL();
    o.UID = uid;
    o.APIKey = apiKey;
    o.JWT = kToken;
    auto made = NewOrganizationFromClientOptions(o, nullptr);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : nullptr;
  }

  // The decoded path segments of a logged request, "v1" first.
  static std::vector<std::string> Segments(const nettest::TestRequest& r) {
    return segments(r.Target.substr(0, r.Target.find('?')));
  }
  std::vector<std::string> StreamHeaders() const {
    std::lock_guard lk(mu_);
    return headers_;
  }
  // Waits until the platform has taken n tasks, and n stream connections, and n upgrades
  // left hanging.
  bool WaitTasks(size_t n) {
    return waitFor([&] { return tasks_ >= n; });
  }
  bool WaitStreams(size_t n) {
    return waitFor([&] { return headers_.size() >= n; });
  }
  bool WaitHanging(size_t n) {
    return waitFor([&] { return hanging_ >= n; });
  }

 private:
  explicit PlatformStandin(const nettest::IssuedCert* cert)
      : own_(cert != nullptr ? nullptr
                             : std::make_unique<nettest::IssuedCert>(ProcessAuthority().Issue())),
        rest_([this](const nettest::TestRequest& r) { return serve(r); },
              cert != nullptr ? cert : own_.get()),
        stream_({cert != nullptr ? cert : own_.get(), ""},
                [this](nettest::Conn& c) { serveStream(c); }) {}

  template <class Fn>
  void update(Fn fn) {
    {
      std::lock_guard lk(mu_);
      fn();
    }
    cv_.notify_all();
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), pred);
  }

  static std::string json(int status, const std::string& body) {
    return nettest::TestHTTPServer::Response(status, body, {{"Content-Type", "application/json"}});
  }
  static std::string jsonOf(int status, const base::Value& body) {
    return json(status, base::WriteJSON(body));
  }
  static std::string json(const Reply& r) {
    if (r.Status == 0) return std::string();
    auto headers = r.Headers;
    headers.emplace_back("Content-Type", "application/json");
    return nettest::TestHTTPServer::Response(r.Status, r.Body, headers);
  }
  static std::string plain(int status, const std::string& body) {
    return nettest::TestHTTPServer::Response(status, body, {{"Content-Type", "text/plain"}});
  }
  static base::Object parsedObject(const std::string& json) {
    auto v = base::ParseJSON(json);
    EXPECT_TRUE(v && v->is_object()) << json;
    return v && v->is_object() ? v->get_object() : base::Object();
  }
  static bool isSiteLookup(const nettest::TestRequest& r) {
    return r.Method == "GET" && r.Target == fmt::format("/v1/orgs/{}/url", kOID);
  }

  std::string serve(const nettest::TestRequest& r) {
    Refusal refuse;
    {
      std::lock_guard lk(mu_);
      refuse = refuse_;
    }
    if (refuse) {
      if (auto reply = refuse(r)) return json(*reply);
    }
    if (isSiteLookup(r)) return sites();
    const base::Object body = Body(r);
    BodyHandler h;
    {
      std::lock_guard lk(mu_);
      if (auto page = replayPage(r, body)) return *page;
      if (auto stored = store(r)) return *stored;
      if (auto taken = hook(r)) return *taken;
      h = handler_;
    }
    return h ? json(h(r, body)) : answer(r);
  }

  std::string sites() {
    std::lock_guard lk(mu_);
    if (!sites_) return json(200, R"({"url":{"hv":"x"}})");
    const std::string replay =
        replayEntry_.empty() ? fmt::format("127.0.0.1:{}//", rest_.Port()) : replayEntry_;
    const std::string hooks = hooksEntry_.value_or(fmt::format("127.0.0.1:{}", rest_.Port()));
    return json(200, fmt::format(R"({{"url":{{"search":"127.0.0.1:{0}/","ai":"127.0.0.1:{0}",)"
                                 R"("cases":"https://127.0.0.1:{0}//","replay":"{1}",)"
                                 R"("hooks":"{2}"}}}})",
                                 rest_.Port(), replay, hooks));
  }

  // A page of the replay service's query, which is named by the cursor in the body's sensor
  // events; nothing when the request is not for one of the three pages.
  std::optional<std::string> replayPage(const nettest::TestRequest& r, const base::Object& body) {
    const base::Value* cursor = nullptr;
    if (const auto* src = body.if_contains("event_source"); src && src->is_object()) {
      if (const auto* s = src->get_object().if_contains("sensor_events"); s && s->is_object()) {
        cursor = s->get_object().if_contains("cursor");
      }
    }
    if (r.Target != "/" || body.contains("is_validation") || cursor == nullptr ||
        !cursor->is_string()) {
      return std::nullopt;
    }
    const std::string at(cursor->get_string());
    if (!failCursor_.empty() && at == failCursor_) {
      failCursor_.clear();
      return json(500, "page store unavailable");
    }
    static const std::map<std::string, std::string> pages = {
        {"-", R"({"results":[{"n":1}],"cursor":"c2"})"},
        {"c2", R"({"results":[{"n":2}],"cursor":"c3"})"},
        {"c3", R"({"results":[{"n":18446744073709551615}],"stats":{"n_scan":3}})"}};
    if (const auto it = pages.find(at); it != pages.end()) return json(200, it->second);
    return std::nullopt;
  }

  // The object store behind the signed URLs: a request passes only with a signature issued
  // for its method and object, so the URL alone is the credential.
  std::optional<std::string> store(const nettest::TestRequest& r) {
    if (!PathOf(r).starts_with("/store/")) return std::nullopt;
    const std::vector<std::string> path = Segments(r);
    net::Values query = QueryOf(r);
    const auto grant = signatures_.find(first(query, "sig"));
    if (path.size() != 2 || grant == signatures_.end() ||
        grant->second != r.Method + " " + path[1]) {
      return plain(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>");
    }
    if (r.Method == "PUT") {
      objects_[path[1]] = r.Body;
      return plain(200, "");
    }
    const auto it = objects_.find(path[1]);
    if (it == objects_.end()) return plain(404, "<html>no such key</html>");
    return nettest::TestHTTPServer::Response(200, it->second,
                                             {{"Content-Type", "application/octet-stream"}});
  }
  std::string signedURL(const std::string& method, const std::string& name) {
    const std::string sig = fmt::format("sig-{}", ++signed_);
    signatures_[sig] = method + " " + name;
    std::string escaped;
    for (const unsigned char c : name) {
      if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
        escaped += static_cast<char>(c);
      } else {
        escaped += fmt::format("%{:02X}", c);
      }
    }
    return fmt::format("{}/store/{}?sig={}", APIURL(), escaped, sig);
  }

  // The hooks service: a post to a hook is taken only with the hook's secret and a gzip body
  // holding JSON.
  std::optional<std::string> hook(const nettest::TestRequest& r) {
    const std::vector<std::string> path = Segments(r);
    if (path.size() != 2 || path[0] != kOID) return std::nullopt;
    const auto it = hooks_.find(path[1]);
    if (r.Method != "POST" || it == hooks_.end()) return plain(404, "no such hook");
    if (r.Headers.Get("hv-secret").value_or("") != it->second.secret) return plain(401, "secret");
    if (r.Headers.Get("Content-Encoding").value_or("") != "gzip") return plain(415, "");
    auto text = base::GzipDecompress(r.Body, 1 << 20);
    if (!text || !base::ParseJSON(*text)) return plain(400, "not gzip JSON");
    it->second.taken.push_back(*text);
    return plain(200, "");
  }

  // The path's segments, each percent-decoded ("+" stays a plus sign, as in any path).
  static std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 1;  // past the leading '/'
    for (;;) {
      const size_t slash = path.find('/', at);
      const std::string raw = path.substr(at, slash == std::string::npos ? slash : slash - at);
      std::string seg;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 1])) != 0 &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2])) != 0) {
          seg += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          seg += raw[i];
        }
      }
      out.push_back(std::move(seg));
      if (slash == std::string::npos) return out;
      at = slash + 1;
    }
  }

  struct SensorState {
    std::string hostname;
    std::set<std::string> tags;
    bool isolated = false, sealed = false;
  };

  static std::string first(net::Values& values, const std::string& key) {
    return values[key].empty() ? std::string() : values[key][0];
  }

  std::string answer(const nettest::TestRequest& r) {
    if (r.Headers.Get("Authorization").value_or("") != std::string("bearer ") + kToken) {
      return json(401, R"({"error":"unauthorized"})");
    }
    const size_t q = r.Target.find('?');
    const std::vector<std::string> path = Segments(r);
    auto query = net::ParseQuery(q == std::string::npos ? "" : r.Target.substr(q + 1));
    auto form = net::ParseQuery(r.Body);
    if (path.empty() || path[0] != "v1" || !query || !form) {
      return json(400, R"({"error":"bad request"})");
    }
    std::unique_lock lk(mu_);
    if (path.size() == 3 && path[1] == "sensors" && r.Method == "GET") return page(lk, *query);
    if (path.size() == 4 && path[1] == "insight" && path[2] == kOID && path[3] == "audit" &&
        r.Method == "GET") {
      return auditPage(lk, *query);
    }
    if (path.size() >= 3 && path[1] == "payload" && path[2] == kOID) return payload(r.Method, path);
    if (path.size() >= 3 && path[1] == "groups") return group(r.Method, path, *form);
    if (path.size() >= 3 && path[1] == "errors" && path[2] == kOID) return orgError(r.Method, path);
    if (path.size() == 5 && path[1] == "insight" && path[2] == kOID && path[4] == "overview" &&
        r.Method == "GET") {
      return overview(path[3], *query);
    }
    if (path.size() >= 3 && path[1] == "hive") return hive(r.Method, path, *form);
    if (path.size() == 4 && path[1] == "tags" && r.Method == "GET") return withTag(path[3]);
    if (path.size() == 3 && path[1] == "online" && r.Method == "POST") {
      std::string out;
      for (const std::string& sid : (*form)["sids"]) {
        out += fmt::format(R"({}"{}":{})", out.empty() ? "" : ",", sid, sensors_.count(sid) > 0);
      }
      return json(200, "{" + out + "}");
    }
    auto it = path.size() >= 2 ? sensors_.find(path[1]) : sensors_.end();
    if (it == sensors_.end()) return json(404, R"({"error":"no such sensor"})");
    const std::string& sid = it->first;
    SensorState& sensor = it->second;
    if (path.size() == 3) {
      bool* flag = path[2] == "isolation" ? &sensor.isolated
                   : path[2] == "seal"    ? &sensor.sealed
                                          : nullptr;
      if (flag != nullptr && (r.Method == "POST" || r.Method == "DELETE")) {
        *flag = r.Method == "POST";
        return json(200, "{}");
      }
      if (path[2] != "tags") return json(404, R"({"error":"no such resource"})");
      if (r.Method == "GET") {
        std::string tags;
        for (const std::string& t : sensor.tags) {
          tags += fmt::format(R"({}"{}":[0,"{}","standin","0"])", tags.empty() ? "" : ",", t, t);
        }
        return json(200, fmt::format(R"({{"tags":{{"{}":{{{}}}}}}})", sid, tags));
      }
      const std::string tag = first(*form, "tags");
      if (tag.empty() || (r.Method != "POST" && r.Method != "DELETE")) {
        return json(400, R"({"error":"no tag"})");
      }
      if (r.Method == "POST") {
        sensor.tags.insert(tag);
      } else {
        sensor.tags.erase(tag);
      }
      return json(200, "{}");
    }
    if (path.size() != 2) return json(404, R"({"error":"no such resource"})");
    if (r.Method == "GET") {
      return json(200, fmt::format(R"({{"info":{{"oid":"o","sid":"{}","hostname":"{}"}},)"
                                   R"("is_online":true}})",
                                   sid, sensor.hostname));
    }
    if (r.Method == "DELETE") {
      sensors_.erase(it);
      return json(200, "{}");
    }
    if (r.Method != "POST") return json(405, R"({"error":"method"})");
    if ((*form)["tasks"].size() != 1) return json(400, R"({"error":"no task"})");
    const std::string task = (*form)["tasks"][0];
    const std::string inv = first(*form, "investigation_id");
    auto routed = [&](const char* type) {
      return fmt::format(R"({{"routing":{{"investigation_id":"{}","sid":"{}","event_type":"{}"}},)"
                         R"("event":{{"task":"{}"}}}})",
                         inv, sid, type, task);
    };
    outbox_.push_back(routed("CLOUD_NOTIFICATION"));
    outbox_.push_back(routed("RECEIPT"));
    if (answerDone_) {
      outbox_.push_back(fmt::format(
          R"({{"routing":{{"investigation_id":"{}","sid":"{}"}},"ERROR_MESSAGE":"done"}})", inv,
          sid));
    }
    ++tasks_;
    cv_.notify_all();
    return json(200, "{}");
  }

  // A listing page held back, or failed, as the test asked; nothing when it is to be served.
  std::optional<std::string> heldPage(std::unique_lock<std::mutex>& lk, const std::string& token) {
    if (!hangToken_.empty() && token == hangToken_) {
      ++hungPages_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return done_ || hangToken_ != token; });
      if (done_) return "";
    }
    if (auto f = failing_.find(token); f != failing_.end() && f->second > 0) {
      --f->second;
      return json(500, R"({"error":"listing unavailable"})");
    }
    return std::nullopt;
  }
  // The page that `prefix` and a number of two or more name ("page-2"); 0 for none.
  static size_t pageNumber(const std::string& token, const std::string& prefix) {
    const std::string digits = token.starts_with(prefix) ? token.substr(prefix.size()) : "";
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return 0;
    }
    const size_t n = std::stoul(digits);
    return n < 2 ? 0 : n;
  }

  // One page of the sensor listing; the continuation token "page-N" names the Nth page.
  std::string page(std::unique_lock<std::mutex>& lk, net::Values& query) {
    const std::string token = first(query, "continuation_token");
    if (auto held = heldPage(lk, token)) return *held;
    size_t n = 1;
    if (!token.empty() && (n = pageNumber(token, "page-")) == 0) {
      return json(400, R"({"error":"bad continuation token"})");
    }
    std::vector<std::string> records;
    size_t i = 0;
    for (const auto& [sid, s] : sensors_) {
      if (i++ / pageSize_ + 1 == n) {
        records.push_back(fmt::format(R"({{"sid":"{}","hostname":"{}"}})", sid, s.hostname));
      }
    }
    const std::string next = n * pageSize_ < sensors_.size() ? fmt::format("page-{}", n + 1) : "";
    const std::string payload =
        base::Base64Encode(base::GzipCompress(fmt::format("[{}]", fmt::join(records, ","))));
    return json(200, fmt::format(R"({{"continuation_token":"{}","sensors":"{}"}})", next, payload));
  }

  // One page of the audit log; the cursor "-" names the first page and "audit-N" the Nth.
  std::string auditPage(std::unique_lock<std::mutex>& lk, net::Values& query) {
    const std::string cursor = first(query, "cursor");
    if (auto held = heldPage(lk, cursor)) return *held;
    size_t n = 1;
    if (cursor != "-" && (n = pageNumber(cursor, "audit-")) == 0) {
      return json(400, R"({"error":"bad cursor"})");
    }
    base::Array events;
    for (size_t i = (n - 1) * pageSize_; i < audit_.size() && i < n * pageSize_; ++i) {
      events.push_back(audit_[i]);
    }
    const std::string next = n * pageSize_ < audit_.size() ? fmt::format("audit-{}", n + 1) : "";
    return jsonOf(200, base::Value(base::Object{{"events", events}, {"next_cursor", next}}));
  }

  // The payloads: their listing, and for one of them a signed URL to read or write its bytes
  // (whether or not it exists yet, as a signature is made without looking), or its deletion.
  std::string payload(const std::string& method, const std::vector<std::string>& path) {
    if (path.size() == 3 && method == "GET") {
      base::Object list;
      for (const auto& [name, bytes] : objects_) {
        list[name] = base::Object{{"name", name},
                                  {"oid", kOID},
                                  {"size", bytes.size()},
                                  {"by", "someone@example.test"},
                                  {"created", kCreated}};
      }
      return jsonOf(200, base::Value(base::Object{{"payloads", list}}));
    }
    if (path.size() != 4) return json(404, R"({"error":"no such resource"})");
    const std::string& name = path[3];
    if (method == "GET") {
      return jsonOf(200, base::Value(base::Object{{"get_url", signedURL("GET", name)}}));
    }
    if (method == "POST") {
      return jsonOf(200, base::Value(base::Object{{"put_url", signedURL("PUT", name)}}));
    }
    if (method != "DELETE") return json(405, R"({"error":"method"})");
    if (objects_.erase(name) == 0) return json(404, R"({"error":"no such payload"})");
    return json(200, "{}");
  }

  // A hive record, read whole or as its metadata, or written (its data gzipped and Base64
  // encoded, or plain JSON) while no entity tag is given or the one given is the record's own.
  std::string hive(const std::string& method, const std::vector<std::string>& path,
                   net::Values& form) {
    if (path.size() != 6 || (path[5] != "data" && path[5] != "mtd")) {
      return json(404, R"({"error":"no such resource"})");
    }
    if (path[3] != kOID) return json(403, R"({"error":"unknown partition"})");
    const std::string &name = path[2], &key = path[4];
    auto& records = hives_[name];
    const auto found = records.find(key);
    if (method == "GET") {
      if (found == records.end()) return json(404, R"({"error":"RECORD_NOT_FOUND"})");
      base::Object record = found->second;
      if (path[5] == "mtd") record.erase("data");
      if (race_ && race_->hive == name && race_->key == key) {
        storeHive(name, key, race_->record);
        race_.reset();
      }
      return jsonOf(200, base::Value(record));
    }
    if (method != "POST") return json(405, R"({"error":"method"})");
    const std::string etag = first(form, "etag");
    if (!etag.empty() && found != records.end() && etagOf(found->second) != etag) {
      return json(409, R"({"error":"ETAG_MISMATCH"})");
    }
    base::Object record = found != records.end() ? found->second : base::Object();
    if (path[5] == "data") {
      std::string text = first(form, "data");
      if (form.contains("gzdata")) {
        auto zipped = base::Base64Decode(first(form, "gzdata"));
        auto unzipped = zipped ? base::GzipDecompress(*zipped, 1 << 20) : zipped;
        if (!unzipped) return json(400, R"({"error":"bad gzdata"})");
        text = *unzipped;
      }
      auto data = base::ParseJSON(text);
      if (!data) return json(400, R"({"error":"bad data"})");
      record["data"] = *data;
    }
    auto usr = base::ParseJSON(first(form, "usr_mtd"));
    record["usr_mtd"] = usr && usr->is_object() ? *usr : base::Value(base::Object());
    storeHive(name, key, std::move(record));
    return jsonOf(
        200, base::Value(base::Object{{"guid", "guid-" + key},
                                      {"hive", base::Object{{"name", name}, {"partition", kOID}}},
                                      {"name", key}}));
  }
  // The record's system metadata is the stand-in's own, with a new entity tag for each write.
  void storeHive(const std::string& name, const std::string& key, base::Object record) {
    ++hiveSerial_;
    record["sys_mtd"] = base::Object{{"etag", fmt::format("etag-{}", hiveSerial_)},
                                     {"last_mod", kCreated + hiveSerial_}};
    hives_[name][key] = std::move(record);
  }
  static std::string etagOf(const base::Object& record) {
    const auto* sys = record.if_contains("sys_mtd");
    const auto* etag =
        sys != nullptr && sys->is_object() ? sys->get_object().if_contains("etag") : nullptr;
    return etag != nullptr && etag->is_string() ? std::string(etag->get_string()) : "";
  }

  // One group: its record, its deletion, its logs, or a change to its members, owners or
  // permissions.
  std::string group(const std::string& method, const std::vector<std::string>& path,
                    net::Values& form) {
    const auto it = groups_.find(path[2]);
    if (it == groups_.end()) return json(404, R"({"error":"group not found"})");
    GroupState& g = it->second;
    const std::string part = path.size() == 4 ? path[3] : "";
    if (path.size() > 4) return json(404, R"({"error":"no such resource"})");
    if (part.empty() && method == "GET") {
      return jsonOf(
          200,
          base::Value(base::Object{
              {"group", base::Object{{"group_id", it->first},
                                     {"name", g.name},
                                     {"owners", strings(g.owners)},
                                     {"members", strings(g.members)},
                                     {"orgs", base::Array{base::Object{{"org_id", kOID},
                                                                       {"org_name", "Stand-in"}}}},
                                     {"perms", strings(g.perms)}}}}));
    }
    if (part.empty() && method == "DELETE") {
      groups_.erase(it);
      return json(200, R"({"success":true})");
    }
    if (part == "logs" && method == "GET") {
      return jsonOf(
          200, base::Value(base::Object{
                   {"logs", base::Array{base::Object{
                                {"gid", it->first}, {"action", "created"}, {"ts", kCreated}}}}}));
    }
    if (part == "permissions" && method == "POST") {
      g.perms = {form["perm"].begin(), form["perm"].end()};
      return json(200, R"({"success":true})");
    }
    std::set<std::string>* people = part == "users"    ? &g.members
                                    : part == "owners" ? &g.owners
                                                       : nullptr;
    const std::string email = first(form, "member_email");
    if (people == nullptr || (method != "POST" && method != "DELETE")) {
      return json(404, R"({"error":"no such resource"})");
    }
    if (email.empty()) return json(400, R"({"error":"member_email is required"})");
    if (method == "POST") {
      people->insert(email);
    } else {
      people->erase(email);
    }
    return json(200, R"({"success":true})");
  }
  static base::Array strings(const std::set<std::string>& values) {
    base::Array out;
    for (const std::string& v : values) out.emplace_back(v);
    return out;
  }

  // The organization's error records, listed or one of them dismissed.
  std::string orgError(const std::string& method, const std::vector<std::string>& path) {
    if (path.size() == 3 && method == "GET") {
      base::Array errors;
      for (const auto& [component, error] : orgErrors_) {
        errors.push_back(base::Object{
            {"component", component}, {"error", error}, {"ts", kCreated}, {"oid", kOID}});
      }
      return jsonOf(200, base::Value(base::Object{{"errors", errors}}));
    }
    if (path.size() != 4 || method != "DELETE") return json(404, R"({"error":"no such resource"})");
    if (orgErrors_.erase(path[3]) == 0) return json(404, R"({"error":"no such error"})");
    return json(200, "{}");
  }

  // When a sensor had data between "start" and "end": hourly from the start, a day at most.
  std::string overview(const std::string& sid, net::Values& query) {
    if (!sensors_.contains(sid)) return json(404, R"({"error":"no such sensor"})");
    const int64_t start = std::strtoll(first(query, "start").c_str(), nullptr, 10);
    const int64_t end = std::strtoll(first(query, "end").c_str(), nullptr, 10);
    base::Array hours;
    for (int64_t t = start; t <= end && hours.size() < 24;) {
      hours.emplace_back(t);
      // Unsigned, as the span of two extremes does not fit a signed difference.
      if (static_cast<uint64_t>(end) - static_cast<uint64_t>(t) < 3600) break;
      t += 3600;
    }
    return jsonOf(200, base::Value(base::Object{
                           {"sid", sid}, {"start", start}, {"end", end}, {"overview", hours}}));
  }

  // Which sensors carry the tag; a tag that none carries is not found.
  std::string withTag(const std::string& tag) {
    std::vector<std::string> holders;
    for (const auto& [sid, s] : sensors_) {
      if (s.tags.count(tag) > 0) holders.push_back(fmt::format(R"("{}":["{}"])", sid, tag));
    }
    if (holders.empty()) return json(404, R"({"error":"no such tag"})");
    return json(200, fmt::format("{{{}}}", fmt::join(holders, ",")));
  }

  void serveStream(nettest::Conn& c) {
    nettest::TestRequest req;
    if (!nettest::ReadRequest(c, req)) return;
    {
      std::unique_lock lk(mu_);
      if (hang_) {
        ++hanging_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return done_ || !hang_; });
        return;
      }
    }
    auto key = req.Headers.Get("Sec-WebSocket-Key");
    if (!key || req.Target != "/ws") return;
    c.Write(fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        nettest::WsAcceptKey(std::string(*key))));
    nettest::WsPeer peer(c);
    nettest::WsFrame header;
    if (!peer.Read(header)) return;
    int generation = 0;
    update([&] {
      headers_.push_back(header.Payload);
      generation = dropped_;
    });
    if (!peer.Send(1, R"({"__trace":"connected"})")) return;
    for (;;) {
      std::string next;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk,
                 [&] { return done_ || dropped_ != generation || (!hold_ && !outbox_.empty()); });
        if (done_ || dropped_ != generation) return;
        next = outbox_.front();
      }
      if (!peer.Send(1, next)) return;  // unsent: it stays for the next connection
      update([&] { outbox_.pop_front(); });
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, SensorState> sensors_;
  std::map<std::string, int> failing_;  // listing page token to failures left
  std::deque<std::string> outbox_;
  std::vector<std::string> headers_;
  size_t tasks_ = 0, hanging_ = 0, hungPages_ = 0, pageSize_ = 1000;
  std::string hangToken_;
  int dropped_ = 0;
  bool hold_ = false, hang_ = false, answerDone_ = false, done_ = false;
  BodyHandler handler_;
  Refusal refuse_;
  bool sites_ = true;
  std::string failCursor_, replayEntry_;
  std::optional<std::string> hooksEntry_;
  std::vector<base::Value> audit_;
  std::map<std::string, std::map<std::string, base::Object>> hives_;  // hive, key
  struct HiveRace {
    std::string hive, key;
    base::Object record;
  };
  std::optional<HiveRace> race_;
  uint64_t hiveSerial_ = 0;
  struct GroupState {
    std::string name;
    std::set<std::string> members, owners, perms;
  };
  std::map<std::string, GroupState> groups_;
  std::map<std::string, std::string> orgErrors_;   // component to its error
  std::map<std::string, std::string> objects_;     // payload name to its bytes
  std::map<std::string, std::string> signatures_;  // signature to "<method> <payload name>"
  size_t signed_ = 0;
  struct Hook {
    std::string secret;
    std::vector<std::string> taken;
  };
  std::map<std::string, Hook> hooks_;
  std::unique_ptr<nettest::IssuedCert> own_;  // before the servers, which serve under it
  nettest::TestHTTPServer rest_;
  nettest::TestServer stream_;  // last: its connections use the members above
};

}  // namespace halvora::testing
