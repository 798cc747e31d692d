// A loopback stand-in for the platform's ingestion endpoint, for the client's tests: a TLS
// websocket server that records the header and every record that arrives, acknowledges
// flagged records at once and the rest after a short quiet (or withholds acknowledgements), and on
// request sends any control frame or cuts the connection. It is written on Beast, independently of
// the client's websocket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace vrxtest {

struct Arrived {
  uint64_t Seq = 0;
  bool Flagged = false;
  base::Value Record;  // the decoded MessagePack map
  int Connection = 0;  // which connection brought it, from 1
};

class StandIn {
 public:
  struct Options {
    uint64_t Window = 1000;  // sent as "fl" right after the header
    bool AutoAck = true;     // acknowledge every flagged record at once
    bool Answer = true;      // answer the header at all
    std::string FirstFrame;  // sent instead of the "fl" when not empty
  };
  // certFile/keyFile: the server's PEM files.
  StandIn(const std::string& certFile, const std::string& keyFile, Options opts);
  ~StandIn();

  std::string URL() const;  // wss://localhost:<port>/vrx
  uint16_t Port() const;

  // Sends a text frame on the newest connection; SendBinary a binary one.
  void Send(const std::string& json);
  void SendBinary(const std::string& bytes);
  // Reads nothing more once the frame being read is in: what the client writes then piles up
  // in the connection until its writes stall.
  void StopReading();
  // Acknowledges everything that arrived up to seq.
  void Ack(uint64_t seq);
  void SetAutoAck(bool on);
  // Drops every open connection without a close frame.
  void Cut();

  std::vector<std::string> Headers() const;
  std::vector<Arrived> Records() const;
  int Connections() const;
  int Pings() const;
  // Waits (real time) until n headers have arrived.
  bool WaitForHeaders(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits (real time) until pred holds over the records; false after `limit`.
  bool WaitFor(const std::function<bool(const std::vector<Arrived>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrxtest
