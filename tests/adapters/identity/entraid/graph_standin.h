// A Graph tenant for the collector's tests: it answers token POSTs, and GETs of the three
// collections by really evaluating the interval "$filter" over the items it holds, in pages
// along "@odata.nextLink". A test may answer any request itself first. Requests are noted with
// the fake time at which they came.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "net/url.h"
#include "support/msgraph/exchange.h"
#include "test_server.h"

namespace entratest {

using nettest::TestHTTPServer;
using nettest::TestRequest;

struct Item {
  std::string Path;  // the collection
  std::string ID;
  int64_t At = 0;
};

struct Seen {
  std::string Method;
  std::string Path;
  net::Values Query;
  base::SysTime At;          // fake time
  int64_t From = 0, To = 0;  // the filter's interval
  size_t Skip = 0;
  std::vector<std::string> IDs;  // what the answer held
  std::string Authorization;
  std::string Body;
};

inline std::string FieldOf(std::string_view path) {
  return path.find("signIns") != std::string_view::npos ? "createdDateTime" : "activityDateTime";
}

class GraphStandIn {
 public:
  // Answers a request before the tenant does; none lets the tenant answer.
  using Override = std::function<std::optional<std::string>(const Seen&)>;

  explicit GraphStandIn(base::Clock& clock) : clock_(clock) {}

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  void Add(Item item) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(item));
  }
  void SetOverride(Override o) {
    std::lock_guard lk(mu_);
    override_ = std::move(o);
  }
  void SetPageSize(size_t n) {
    std::lock_guard lk(mu_);
    pageSize_ = n;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<Seen> Gets() {
    std::vector<Seen> out;
    for (Seen& s : Requests()) {
      if (s.Method == "GET") out.push_back(std::move(s));
    }
    return out;
  }
  std::chrono::steady_clock::time_point LastReal() {
    std::lock_guard lk(mu_);
    return lastReal_;
  }

 private:
  std::string serve(const TestRequest& r) {
    Seen s;
    s.Method = r.Method;
    s.At = clock_.Now();
    const size_t q = r.Target.find('?');
    s.Path = r.Target.substr(0, q);
    if (q != std::string::npos)
      s.Query = net::ParseQuery(r.Target.substr(q + 1)).value_or(net::Values{});
    s.Authorization = std::string(r.Headers.Get("Authorization").value_or(""));
    s.Body = r.Body;
    std::string answer = respond(s);
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
    lastReal_ = std::chrono::steady_clock::now();
    return answer;
  }

  std::string respond(Seen& s) {
    Override o;
    {
      std::lock_guard lk(mu_);
      o = override_;
    }
    if (s.Method == "GET") parseFilter(s);
    if (o) {
      if (auto answer = o(s)) return *answer;
    }
    if (s.Method == "POST") {
      return TestHTTPServer::Response(
          200, R"({"access_token":"tok-)" + std::to_string(++tokens_) + R"(","expires_in":3599})",
          {{"Content-Type", "application/json"}});
    }
    std::vector<Item> match;
    size_t pageSize;
    {
      std::lock_guard lk(mu_);
      pageSize = pageSize_;
      for (const Item& i : items_) {
        if (i.Path == s.Path && i.At >= s.From && i.At < s.To) match.push_back(i);
      }
    }
    std::stable_sort(match.begin(), match.end(),
                     [](const Item& a, const Item& b) { return a.At < b.At; });
    base::Array value;
    const std::string field = FieldOf(s.Path);
    for (size_t i = s.Skip; i < match.size() && i < s.Skip + pageSize; ++i) {
      value.push_back(base::Object{
          {"id", match[i].ID}, {field, msgraph::FilterTime(match[i].At)}, {"collection", s.Path}});
      s.IDs.push_back(match[i].ID);
    }
    base::Object page{{"value", std::move(value)}};
    if (s.Skip + pageSize < match.size()) {
      net::Values next = s.Query;
      next["$skiptoken"] = {std::to_string(s.Skip + pageSize)};
      page["@odata.nextLink"] = Base() + s.Path + "?" + net::EncodeQuery(next);
    }
    return TestHTTPServer::Response(200, base::WriteJSON(base::Value(std::move(page))),
                                    {{"Content-Type", "application/json"}});
  }

  static void parseFilter(Seen& s) {
    auto f = s.Query.find("$filter");
    if (f == s.Query.end() || f->second.empty()) return;
    // "<field> ge <from> and <field> lt <to>"
    const std::string& text = f->second.front();
    const size_t ge = text.find(" ge "), andAt = text.find(" and "), lt = text.find(" lt ");
    if (ge == std::string::npos || andAt == std::string::npos || lt == std::string::npos) return;
    s.From = msgraph::ParseTime(text.substr(ge + 4, andAt - ge - 4)).value_or(0);
    s.To = msgraph::ParseTime(text.substr(lt + 4)).value_or(0);
    auto skip = s.Query.find("$skiptoken");
    if (skip != s.Query.end() && !skip->second.empty()) s.Skip = std::stoul(skip->second.front());
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::vector<Item> items_;
  std::vector<Seen> seen_;
  Override override_;
  size_t pageSize_ = 1000;
  std::atomic<int> tokens_{0};
  std::chrono::steady_clock::time_point lastReal_ = std::chrono::steady_clock::now();
  TestHTTPServer server_{[this](const TestRequest& r) { return serve(r); }};
};

// Moves the fake clock by `step` about every real millisecond, only while a thread waits on it
// and not within 3 ms after an answer, so that the collector reaches its next wait first.
class ClockDriver {
 public:
  ClockDriver(base::FakeClock& clock, GraphStandIn& graph) : clock_(clock), graph_(graph) {}
  ~ClockDriver() { Stop(); }
  void Run(base::Duration step) {
    Stop();
    quit_ = false;
    thread_ = std::thread([this, step] {
      while (!quit_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::chrono::steady_clock::now() - graph_.LastReal() < std::chrono::milliseconds(3)) {
          continue;
        }
        if (clock_.Waiting() == 0) continue;
        clock_.Advance(step);
      }
    });
  }
  void Stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // A real-time wait for a condition while the clock runs.
  template <class Pred>
  static bool Until(Pred p, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  base::FakeClock& clock_;
  GraphStandIn& graph_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace entratest
