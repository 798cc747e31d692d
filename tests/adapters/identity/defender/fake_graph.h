// A Graph tenant on loopback for the Defender collector's tests: a token endpoint, and an
// alerts collection that really evaluates the "createdDateTime ge X and createdDateTime lt Y"
// filter over the alerts it holds, answers at most PageMax of them (oldest first) with no
// next link, and notes every request with the fake time it came at.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "net/test_server.h"
#include "net/url.h"
#include "support/msgraph/exchange.h"

namespace defendertest {

using nettest::TestHTTPServer;
using nettest::TestRequest;

inline constexpr char kAlertsPath[] = "/v1.0/security/alerts_v2";
// The tenant is part of the path, so a collector under test has to be configured with tenant-1; a
// token POST to another path gets a 404.
inline constexpr char kTokenPath[] = "/tenant-1/oauth2/v2.0/token";

struct Seen {
  std::string Method, Target, Authorization;
  base::Instant At;
  // Both stay 0 when the filter is missing or has another shape, and a bound that does not parse
  // is 0 as well. The range [0, 0) holds nothing, so such a GET with a valid token gets an empty
  // page rather than an error.
  int64_t From = 0, To = 0;  // the filter's bounds, for a GET
};

class FakeGraph {
 public:
  explicit FakeGraph(base::Clock& clock) : clock_(clock) {}

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  std::string AlertsURL() const { return Base() + kAlertsPath; }
  std::string TokenURL() const { return Base() + kTokenPath; }

  // An alert added with visible false is held but left out of answers until Reveal. That models an
  // alert that surfaces late while keeping its old creation time. The id goes into the JSON body
  // as it is, so it must hold nothing that JSON would need escaped.
  void Add(const std::string& id, int64_t created, bool visible = true) {
    std::lock_guard lk(mu_);
    alerts_.push_back({id, created, visible});
  }
  void Reveal(const std::string& id) {
    std::lock_guard lk(mu_);
    for (auto& a : alerts_) {
      if (a.ID == id) a.Visible = true;
    }
  }
  // Answers request n (from 0) in place of the collection when it returns something.
  void Script(std::function<std::optional<std::string>(size_t n, const TestRequest&)> s) {
    std::lock_guard lk(mu_);
    // Replaces the script set before, and applies from the next request that reads it.
    script_ = std::move(s);
  }
  std::vector<Seen> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  std::vector<Seen> Gets() {
    std::vector<Seen> out;
    // Log takes the lock and returns a copy, so Gets must not lock mu_ itself: the mutex is not
    // recursive.
    for (const Seen& s : Log()) {
      if (s.Method == "GET") out.push_back(s);
    }
    return out;
  }
  // Atomic because a test may change it while the server's handler reads it outside mu_.
  std::atomic<size_t> PageMax{1000};

 private:
  struct Alert {
    std::string ID;
    int64_t Created;
    bool Visible;
  };

  std::string answer(const TestRequest& r) {
    std::unique_lock lk(mu_);
    Seen seen{r.Method, r.Target, std::string(r.Headers.Get("Authorization").value_or("")),
              clock_.Steady()};
    // Taken before the push, so the first request is 0. The same number goes to the script and
    // into the token, which makes the token of request 0 acc-tok-0.
    const size_t n = log_.size();
    const std::string path = r.Target.substr(0, r.Target.find('?'));
    net::Values q;
    if (r.Target.find('?') != std::string::npos) {
      q = net::ParseQuery(r.Target.substr(r.Target.find('?') + 1)).value_or(net::Values{});
    }
    if (r.Method == "GET" && !q["$filter"].empty()) {
      const std::string& f = q["$filter"].front();
      const std::string ge = "createdDateTime ge ", lt = " and createdDateTime lt ";
      const size_t mid = f.find(lt);
      // Only this exact shape is understood: the text must begin with the ge clause, and the lower
      // bound is what lies between it and the lt clause.
      if (f.rfind(ge, 0) == 0 && mid != std::string::npos) {
        seen.From = msgraph::ParseTime(f.substr(ge.size(), mid - ge.size())).value_or(0);
        seen.To = msgraph::ParseTime(f.substr(mid + lt.size())).value_or(0);
      }
    }
    // Logged before the script is asked, so scripted requests show up in Log and count towards n
    // too.
    log_.push_back(seen);
    auto script = script_;
    // The script runs on a copy and without the lock, so it may call Add, Reveal or Log on this
    // object without deadlocking.
    lk.unlock();
    if (script) {
      if (auto scripted = script(n, r)) return *scripted;
    }
    if (r.Method == "POST") {
      if (path != kTokenPath) return TestHTTPServer::Response(404, "{}");
      return TestHTTPServer::Response(
          200, R"({"token_type":"Bearer","expires_in":3599,"access_token":"acc-tok-)" +
                   std::to_string(n) + R"("})");
    }
    // Any token with the right prefix will do, whatever its number, so tokens do not expire here.
    // A wrong path gets the same 401 as a bad token.
    if (path != kAlertsPath || seen.Authorization.rfind("Bearer acc-tok-", 0) != 0) {
      return TestHTTPServer::Response(401, R"({"error":"unauthorized"})");
    }
    size_t top = 1000;
    if (!q["$top"].empty()) top = std::stoul(q["$top"].front());
    lk.lock();
    std::vector<Alert> hits;
    for (const Alert& a : alerts_) {
      // The lower bound is inclusive and the upper exclusive, so adjoining windows return an alert
      // on their shared edge once.
      if (a.Visible && a.Created >= seen.From && a.Created < seen.To) hits.push_back(a);
    }
    lk.unlock();
    // The order must be fixed before the cut: with alerts at 10, 20 and 30 and PageMax 2, the page
    // holds 10 and 20. The ID breaks ties, so equal times give the same page on every read.
    std::sort(hits.begin(), hits.end(), [](const Alert& x, const Alert& y) {
      return x.Created != y.Created ? x.Created < y.Created : x.ID < y.ID;
    });
    hits.resize(std::min({hits.size(), top, PageMax.load()}));
    std::string body = R"({"@odata.context":"x","value":[)";
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i) body += ",";
      body += R"({"id":")" + hits[i].ID + R"(","createdDateTime":")" +
              msgraph::FilterTime(hits[i].Created) + R"(","severity":"high"})";
    }
    return TestHTTPServer::Response(200, body + "]}");
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::vector<Alert> alerts_;
  std::vector<Seen> log_;
  std::function<std::optional<std::string>(size_t, const TestRequest&)> script_;
  // Declared last, so the lock, the alerts, the log and the script exist before the handler can
  // run and are destroyed after the server.
  TestHTTPServer server_{[this](const TestRequest& r) { return answer(r); }};
};

}  // namespace defendertest
