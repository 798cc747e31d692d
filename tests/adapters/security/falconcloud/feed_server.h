// A scripted event feed on loopback: every feed request is recorded and answered with a
// status line and then whatever pieces the test writes, each as one network write, until the
// test ends the feed or the client goes away.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_server.h"

namespace falcontest {

class FeedServer {
 public:
  explicit FeedServer(int status = 200, std::string errorBody = "")
      : status_(status), errorBody_(std::move(errorBody)) {
    server_ = std::make_unique<nettest::TestServer>(nettest::TestServer::Options{},
                                                    [this](nettest::Conn& c) { serve(c); });
  }
  ~FeedServer() {
    End();
    server_.reset();
  }
  std::string URL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->Port(), path);
  }
  void Write(std::string piece) {
    std::lock_guard<std::mutex> lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::vector<nettest::TestRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Whether every piece written has been sent.
  bool Drained() {
    std::lock_guard<std::mutex> lock(mu_);
    return pieces_.empty();
  }

 private:
  void serve(nettest::Conn& c) {
    nettest::TestRequest req;
    if (!nettest::ReadRequest(c, req)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    if (status_ != 200) {
      c.Write(nettest::TestHTTPServer::Response(status_, errorBody_));
      c.Close();
      return;
    }
    if (!c.Write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")) {
      return;
    }
    while (true) {
      std::string piece;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return ended_ || !pieces_.empty(); });
        if (pieces_.empty()) break;
        piece = std::move(pieces_.front());
        pieces_.pop_front();
      }
      if (!c.Write(piece)) break;
    }
    c.Close();
  }

  int status_;
  std::string errorBody_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
  std::vector<nettest::TestRequest> requests_;
  std::unique_ptr<nettest::TestServer> server_;
};

}  // namespace falcontest
