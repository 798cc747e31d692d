// What the SQS engine's tests run against: the shared recording client holding every record
// until the test acknowledges it, and a queue served over loopback HTTP that speaks SQS's JSON
// protocol and records every call.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "lib/aws/sqs.h"
#include "lib/vrxclient/errors.h"
#include "support/fake_client.h"
#include "support/sqsbatch/sqs_source.h"
#include "test_server.h"

namespace sqstest {

// The shared recording client as these tests want it: what it admits is held until the test
// acknowledges it, and a drain waits for that on the engine's clock.
inline std::shared_ptr<fakes::FakeClient> HeldClient(base::Clock& clock = base::Clock::Real()) {
  auto c = std::make_shared<fakes::FakeClient>();
  c->AutoAck = false;
  c->DrainWaits = true;
  c->DrainClock = &clock;
  return c;
}

// One queue. Received messages stay invisible until deleted (visibility never lapses here).
// A hook may answer any call in the queue's place.
class FakeQueue {
 public:
  struct Call {
    std::string Op;
    boost::json::value Body;
  };
  // Returns a raw HTTP response, or nullopt to let the queue answer.
  using Hook = std::function<std::optional<std::string>(const Call&)>;

  FakeQueue() : srv_([this](const nettest::TestRequest& r) { return handle(r); }) {}

  std::string Endpoint() const { return srv_.URL(""); }
  static std::string URL() { return "https://sqs.us-east-1.example/123/q"; }

  // A message without a body when body is nullopt.
  void Send(std::optional<std::string> body) {
    std::lock_guard<std::mutex> lock(mu_);
    msgs_.push_back({std::to_string(++ids_), std::move(body), ""});
  }
  void SetHook(Hook h) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(h);
  }
  size_t Remaining() {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_.size();
  }
  std::vector<Call> Calls(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.Op == op) out.push_back(c);
    }
    return out;
  }

  static std::string Reply(const std::string& json) {
    return nettest::TestHTTPServer::Response(200, json,
                                             {{"Content-Type", "application/x-amz-json-1.0"}});
  }
  static std::string Refusal(int status, const std::string& code, const std::string& message) {
    return nettest::TestHTTPServer::Response(
        status, R"({"__type":"com.amazonaws.sqs#)" + code + R"(","message":")" + message + R"("})",
        {{"Content-Type", "application/x-amz-json-1.0"}});
  }

 private:
  struct msg {
    std::string id;
    std::optional<std::string> body;
    std::string handle;  // set while received
  };

  std::string handle(const nettest::TestRequest& r) {
    std::string target(r.Headers.Get("X-Amz-Target").value_or(""));
    Call call{target.substr(target.find('.') + 1), {}};
    if (auto parsed = base::ParseJSON(r.Body)) call.Body = *parsed;
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
      hook = hook_;
    }
    if (hook) {
      if (auto out = hook(call)) return *out;
    }
    if (call.Op == "ReceiveMessage") return receive();
    return batch(call);
  }

  std::string receive() {
    boost::json::array out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& m : msgs_) {
        if (!m.handle.empty() || out.size() == 10) continue;
        m.handle = "h" + m.id + "-" + std::to_string(++receipts_);
        boost::json::object o{{"MessageId", m.id}, {"ReceiptHandle", m.handle}};
        if (m.body) {
          o["Body"] = *m.body;
          o["MD5OfBody"] = base::Md5Hex(*m.body);
        }
        out.push_back(std::move(o));
      }
    }
    // A short long poll, so that an idle engine does not spin.
    if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return Reply(base::WriteJSON(boost::json::object{{"Messages", out}}));
  }

  std::string batch(const Call& call) {
    boost::json::array ok, failed;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : call.Body.at("Entries").as_array()) {
      const std::string h(e.at("ReceiptHandle").as_string());
      auto it =
          std::find_if(msgs_.begin(), msgs_.end(), [&](const msg& m) { return m.handle == h; });
      if (it == msgs_.end()) {
        failed.push_back(boost::json::object{{"Id", e.at("Id")},
                                             {"Code", "ReceiptHandleIsInvalid"},
                                             {"Message", "invalid"},
                                             {"SenderFault", true}});
        continue;
      }
      if (call.Op == "DeleteMessageBatch") msgs_.erase(it);
      ok.push_back(boost::json::object{{"Id", e.at("Id")}});
    }
    return Reply(base::WriteJSON(boost::json::object{{"Successful", ok}, {"Failed", failed}}));
  }

  std::mutex mu_;
  std::vector<msg> msgs_;
  std::vector<Call> calls_;
  Hook hook_;
  uint64_t ids_ = 0, receipts_ = 0;
  nettest::TestHTTPServer srv_;  // last: stops serving before the state goes
};

inline std::unique_ptr<aws::SQSClient> ClientFor(const FakeQueue& q);

inline std::unique_ptr<sqsbatch::Source> SourceFor(const FakeQueue& q) {
  return std::make_unique<sqsbatch::SQSSource>(ClientFor(q), q.URL());
}

inline std::unique_ptr<aws::SQSClient> ClientFor(const FakeQueue& q) {
  aws::Config c;
  c.Region = "us-east-1";
  c.Creds = {"AKID", "secret", ""};
  c.EndpointURL = q.Endpoint();
  c.Retry.MaxRetries = 0;
  return std::move(*aws::SQSClient::New(c));
}

}  // namespace sqstest
