// The server end of TLS websockets for the network tests, written from the protocol rather
// than from the client under test: it unmasks what the client sends and checks that it was
// masked, and lets a test script each connection frame by frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "test_server.h"

namespace nettest {

struct WsFrame {
  uint8_t Opcode = 0;
  bool Fin = false;
  bool Masked = false;
  std::string Payload;
};

// One accepted websocket connection, after the upgrade.
class WsPeer {
 public:
  explicit WsPeer(Conn& c) : c_(c) {}
  // False when the connection ended.
  bool Read(WsFrame& f);
  bool Send(uint8_t opcode, const std::string& payload, bool fin = true);
  bool SendClose(uint16_t code, const std::string& reason);
  void Cut() { c_.Close(); }
  bool UpdateKeys() { return c_.UpdateKeys(); }
  const std::string& RequestHead() const { return head_; }

 private:
  friend class TestWsServer;
  Conn& c_;
  std::string head_;
};

class TestWsServer {
 public:
  // `script` runs once per connection after a successful upgrade. With a non-empty
  // `refuse`, the upgrade is answered with that raw response instead. `greeting` is sent
  // in the same write as the upgrade answer.
  TestWsServer(const IssuedCert& cert, std::function<void(WsPeer&)> script, std::string refuse = "",
               std::string greeting = "");
  uint16_t Port() const { return server_->Port(); }
  std::string URL(const std::string& host = "127.0.0.1") const;
  int Accepted() const { return server_->Accepted(); }
  void CutAll() { server_->CutAll(); }

 private:
  std::unique_ptr<TestServer> server_;
};

// The Sec-WebSocket-Accept value for a key.
std::string WsAcceptKey(const std::string& key);

}  // namespace nettest
