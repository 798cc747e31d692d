#include "test_ws_server.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace nettest {

std::string WsAcceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, d, sizeof d);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

bool WsPeer::Read(WsFrame& f) {
  std::string h = c_.ReadExactly(2);
  if (h.size() < 2) return false;
  auto b0 = static_cast<unsigned char>(h[0]), b1 = static_cast<unsigned char>(h[1]);
  f.Fin = (b0 & 0x80) != 0;
  f.Opcode = b0 & 0x0F;
  f.Masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7F;
  if (len >= 126) {
    std::string ext = c_.ReadExactly(len == 126 ? 2 : 8);
    len = 0;
    for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  std::string key = f.Masked ? c_.ReadExactly(4) : "";
  f.Payload = c_.ReadExactly(len);
  if (f.Payload.size() != len) return false;
  for (size_t i = 0; f.Masked && i < len; ++i)
    f.Payload[i] = static_cast<char>(f.Payload[i] ^ key[i % 4]);
  return true;
}

bool WsPeer::Send(uint8_t opcode, const std::string& payload, bool fin) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  return c_.Write(out + payload);
}

bool WsPeer::SendClose(uint16_t code, const std::string& reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code));
  return Send(8, p + reason);
}

TestWsServer::TestWsServer(const IssuedCert& cert, std::function<void(WsPeer&)> script,
                           std::string refuse, std::string greeting) {
  server_ = std::make_unique<TestServer>(
      TestServer::Options{&cert, ""}, [script = std::move(script), refuse, greeting](Conn& c) {
        TestRequest req;
        if (!ReadRequest(c, req)) return;
        if (!refuse.empty()) {
          c.Write(refuse);
          return;
        }
        auto key = req.Headers.Get("Sec-WebSocket-Key");
        if (!key || req.Method != "GET") return;
        c.Write(fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: {}\r\n\r\n{}",
            WsAcceptKey(std::string(*key)), greeting));
        WsPeer peer(c);
        peer.head_ = req.Method + " " + req.Target;
        script(peer);
      });
}

std::string TestWsServer::URL(const std::string& host) const {
  return fmt::format("wss://{}:{}/vrx", host, Port());
}

}  // namespace nettest
