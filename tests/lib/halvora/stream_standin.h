// The platform's streaming endpoint on loopback, over TLS: every connection's first frame is
// taken as the stream's header and kept, then the connection plays the steps a test queued,
// in order across connections, until a step ends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_ws_server.h"

namespace halvora::testing {

class StreamStandin {
 public:
  // One step on the connection in turn; false ends that connection.
  using Step = std::function<bool(nettest::WsPeer&)>;

  explicit StreamStandin(const nettest::IssuedCert& cert)
      : server_(cert, [this](nettest::WsPeer& p) { serve(p); }) {}
  ~StreamStandin() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    server_.CutAll();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  int Accepted() const { return server_.Accepted(); }
  void CutAll() { server_.CutAll(); }

  void Then(Step step) {
    {
      std::lock_guard lk(mu_);
      steps_.push_back(std::move(step));
    }
    cv_.notify_all();
  }
  void Text(std::string frame) {
    Then([frame = std::move(frame)](nettest::WsPeer& p) { return p.Send(1, frame); });
  }
  void Confirm() { Text(R"({"__trace":"connected"})"); }
  // Sends a close frame, then reads what the client answers until the connection ends.
  void CloseWith(uint16_t code) {
    Then([this, code](nettest::WsPeer& p) {
      p.SendClose(code, "");
      nettest::WsFrame f;
      bool echoed = false;
      while (p.Read(f)) echoed = echoed || f.Opcode == 8;
      update([&] { closeEchoes_.push_back(echoed); });
      return false;
    });
  }
  void Cut() {
    Then([](nettest::WsPeer&) { return false; });
  }

  std::vector<std::string> Headers() const {
    std::lock_guard lk(mu_);
    return headers_;
  }
  std::vector<std::string> Targets() const {
    std::lock_guard lk(mu_);
    return targets_;
  }
  std::vector<bool> CloseEchoes() const {
    std::lock_guard lk(mu_);
    return closeEchoes_;
  }
  bool WaitHeaders(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return headers_.size() >= n; });
  }
  bool WaitEchoes(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return closeEchoes_.size() >= n; });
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

  void serve(nettest::WsPeer& p) {
    nettest::WsFrame f;
    if (!p.Read(f)) return;
    update([&] {
      headers_.push_back(f.Payload);
      targets_.push_back(p.RequestHead());
    });
    for (;;) {
      Step step;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return done_ || !steps_.empty(); });
        if (done_) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      if (!step(p)) return;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  std::vector<std::string> headers_, targets_;
  std::vector<bool> closeEchoes_;
  bool done_ = false;
  nettest::TestWsServer server_;  // last: its connections use the members above
};

}  // namespace halvora::testing
