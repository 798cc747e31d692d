// Listeners for servers that many peers reach at once: a TCP listener (optionally TLS) and a
// UDP socket, both served by a few event-loop threads instead of a thread per peer; a TCP
// connection stays on the one thread it was given. Each connection's bytes reach its handler
// in order, one read at a time; the next read starts only when the handler returns, so a
// handler that blocks slows its peer down through TCP instead of letting bytes pile up here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/ip_addr.h"
#include "net/tls.h"

namespace net {

// One accepted connection as its owner sees it. All calls for one connection come from its
// one loop thread, in this order: OnHandshakeFailed at most once (TLS only), OnData any
// number of times, OnEnd exactly once.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // The TLS handshake failed for a reason other than the peer closing; OnEnd follows.
  virtual void OnHandshakeFailed(const base::Error& err) { (void)err; }
  // Bytes as read, valid during the call.
  virtual void OnData(std::string_view bytes) = 0;
  // The connection is over: none for the end of the stream or for the listener's Close, else
  // the read failure. The socket is closed right after.
  virtual void OnEnd(const std::optional<base::Error>& err) = 0;
};

struct StreamListenerOptions {
  // Host and port as one text: "host:port", "[v6]:port", or ":port" for every IPv4 and IPv6
  // address. Port 0 picks a free port.
  std::string Address;
  std::optional<TLSServerConfig> TLS;
  base::Duration HandshakeTimeout = std::chrono::seconds(30);
  std::size_t ReadSize = 16384;
  // The loop threads, among which connections are dealt in turn; 0 picks from the number of
  // processors, at most 8.
  int Threads = 0;

  // For each accepted connection: its handler, or null to close it at once.
  std::function<std::unique_ptr<StreamHandler>(const Endpoint& peer)> Accept;
  // An accept failure that passes (no descriptors or memory left, an aborted connection):
  // accepting resumes after `pause`.
  std::function<void(const base::Error& err, base::Duration pause)> OnAcceptRetry;
  // Accepting has ended: none after Close, else the failure that ended it.
  std::function<void(const std::optional<base::Error>& err)> OnStopped;
};

class StreamListener {
 public:
  // Binds and listens; connections wait in the backlog until Start. Fails with the resolve,
  // bind or listen error.
  static base::Expected<std::unique_ptr<StreamListener>> Listen(StreamListenerOptions opts);
  // Starts accepting and serving on the loop threads. Once only.
  void Start();
  ~StreamListener();  // Close
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  Endpoint LocalAddr() const;
  // Stops accepting, closes every connection, waits for every handler call to return and
  // joins the threads. A handler blocked in OnData keeps Close waiting. Idempotent.
  base::Expected<void> Close();

  struct Impl;

 private:
  explicit StreamListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct DatagramListenerOptions {
  std::string Address;                // as StreamListenerOptions::Address
  std::size_t ReceiveBuffer = 65536;  // the socket's buffer; a failure to set it is ignored
  std::size_t MaxDatagram = 65536;
  // Each datagram, in arrival order, on the loop thread; the next receive waits for it.
  std::function<void(const Endpoint& from, std::string_view bytes)> OnDatagram;
  // A receive failure that passes (a reset reported by an earlier send, a datagram too large,
  // no memory): receiving resumes after `pause`.
  std::function<void(const base::Error& err, base::Duration pause)> OnReceiveRetry;
  // Receiving has ended: none after Close, else the failure that ended it.
  std::function<void(const std::optional<base::Error>& err)> OnStopped;
};

class DatagramListener {
 public:
  // Binds; datagrams wait in the socket's buffer until Start.
  static base::Expected<std::unique_ptr<DatagramListener>> Listen(DatagramListenerOptions opts);
  void Start();
  ~DatagramListener();
  DatagramListener(const DatagramListener&) = delete;
  DatagramListener& operator=(const DatagramListener&) = delete;

  Endpoint LocalAddr() const;
  // Closes the socket, waits for the handler to return and joins the thread. Idempotent.
  base::Expected<void> Close();

  struct Impl;

 private:
  explicit DatagramListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
