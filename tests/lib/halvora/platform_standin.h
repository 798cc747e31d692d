// The platform on loopback over TLS, keeping state across calls: its sensors, the tasks sent
// to them and a request log on the REST side, and on the streaming side the header of every
// connection and an outbox of messages that survives dropped connections. A task sent to a
// sensor is answered on the stream, as the platform does: first its "CLOUD_NOTIFICATION",
// then one response, both routed under the task's investigation id.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/url.h"
#include "test_server.h"
#include "test_ws_server.h"

namespace halvora::testing {

class PlatformStandin {
 public:
  static constexpr const char* kToken = "tok-1";

  explicit PlatformStandin(const nettest::IssuedCert& cert)
      : rest_([this](const nettest::TestRequest& r) { return answer(r); }, &cert),
        stream_({&cert, ""}, [this](nettest::Conn& c) { serveStream(c); }) {}
  ~PlatformStandin() {
    update([&] { done_ = true; });
    stream_.CutAll();
  }

  std::string APIURL() const { return "https://127.0.0.1:" + std::to_string(rest_.Port()); }
  std::string StreamHost() const { return "127.0.0.1:" + std::to_string(stream_.Port()); }

  void AddSensor(const std::string& sid, const std::string& hostname) {
    update([&] { sensors_[sid] = hostname; });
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

  std::vector<nettest::TestRequest> Requests() const { return rest_.Requests(); }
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

  std::string answer(const nettest::TestRequest& r) {
    if (r.Headers.Get("Authorization").value_or("") != std::string("bearer ") + kToken) {
      return json(401, R"({"error":"unauthorized"})");
    }
    const std::string path = r.Target.substr(0, r.Target.find('?'));
    const std::string sid = path.rfind("/v1/", 0) == 0 ? path.substr(4) : "";
    std::lock_guard lk(mu_);
    auto it = sensors_.find(sid);
    if (it == sensors_.end()) return json(404, R"({"error":"no such sensor"})");
    if (r.Method == "GET") {
      return json(200, fmt::format(R"({{"info":{{"oid":"o","sid":"{}","hostname":"{}"}},)"
                                   R"("is_online":true}})",
                                   sid, it->second));
    }
    if (r.Method != "POST") return json(405, R"({"error":"method"})");
    auto form = net::ParseQuery(r.Body);
    if (!form || (*form)["tasks"].size() != 1) return json(400, R"({"error":"no task"})");
    const std::string task = (*form)["tasks"][0];
    const std::string inv =
        (*form)["investigation_id"].empty() ? "" : (*form)["investigation_id"][0];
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
  std::map<std::string, std::string> sensors_;  // id to host name
  std::deque<std::string> outbox_;
  std::vector<std::string> headers_;
  size_t tasks_ = 0, hanging_ = 0;
  int dropped_ = 0;
  bool hold_ = false, hang_ = false, answerDone_ = false, done_ = false;
  nettest::TestHTTPServer rest_;
  nettest::TestServer stream_;  // last: its connections use the members above
};

}  // namespace halvora::testing
