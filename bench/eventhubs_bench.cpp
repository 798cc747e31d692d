// Events a second through the Event Hubs client, beside the bare TLS transfer of the same bytes.
// The hub is a loopback peer in this process, built on Proton's engine as a server: it accepts
// the token, then sends pre-encoded 200-byte events as fast as the receiver's credit allows.
// The bare case sends the very bytes of those transfers through the same TLS and only reads
// them, so the difference is the client's own cost (decoding, its hand-over, credit).
#include <benchmark/benchmark.h>
#include <proton/codec.h>
#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/connection_driver.h>
#include <proton/delivery.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/message.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/terminus.h>
#include <proton/transport.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "lib/eventhubs/hub.h"
#include "test_pki.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both ends count to this number: the hub stops sending at it and the receiver waits for it, so
// they must share it.
constexpr size_t kEvents = 200'000;

// The certificate is issued on the first call and kept for the life of the process. That call also
// points SSL_CERT_FILE at the test CA, so it has to happen before a client loads its trusted
// roots; Peer's constructor sees to that.
const nettest::IssuedCert& serverCert() {
  static const nettest::IssuedCert* cert = [] {
    static nettest::TestCA ca;
    setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
    return new nettest::IssuedCert(ca.Issue({"localhost"}, {}));
  }();
  return *cert;
}

// Builds one AMQP message with a 200-byte body and the three annotations of an Event Hubs event.
// For seq 0 the offset is the string "1000" and the sequence number is 0. The lengths given to
// pn_bytes must match their literals, as nothing else bounds the symbols.
std::string encodedEvent(int64_t seq) {
  pn_message_t* m = pn_message();
  pn_data_t* body = pn_message_body(m);
  std::string payload(200, 'x');
  pn_data_put_binary(body, pn_bytes(payload.size(), payload.data()));
  pn_data_t* ann = pn_message_annotations(m);
  pn_data_put_map(ann);
  // Entering the map makes the following puts its children, taken in turn as key and value, until
  // pn_data_exit.
  pn_data_enter(ann);
  pn_data_put_symbol(ann, pn_bytes(12, "x-opt-offset"));
  std::string offset = std::to_string(1000 + seq);
  pn_data_put_string(ann, pn_bytes(offset.size(), offset.data()));
  pn_data_put_symbol(ann, pn_bytes(21, "x-opt-sequence-number"));
  pn_data_put_long(ann, seq);
  pn_data_put_symbol(ann, pn_bytes(19, "x-opt-enqueued-time"));
  pn_data_put_timestamp(ann, 1767225600000);
  pn_data_exit(ann);
  std::string out(1024, '\0');
  // In and out: the room in the buffer before the call, the encoded length after it.
  size_t size = out.size();
  pn_message_encode(m, out.data(), &size);
  out.resize(size);
  pn_message_free(m);
  return out;
}

// One TLS connection accepted on loopback; `serve` gets the stream once the handshake is done.
class Peer {
 public:
  // Port 0 lets the kernel choose a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches accept. All calls on
  // the stream block, which is why io_ is never run.
  explicit Peer(std::function<void(asio::ssl::stream<tcp::socket>&)> serve)
      : ctx_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(serverCert().CertFile);
    ctx_.use_private_key_file(serverCert().KeyFile, asio::ssl::context::pem);
    thread_ = std::thread([this, serve = std::move(serve)] {
      asio::ssl::stream<tcp::socket> s(io_, ctx_);
      acceptor_.accept(s.next_layer());
      s.next_layer().set_option(tcp::no_delay(true));
      s.handshake(asio::ssl::stream_base::server);
      serve(s);
      boost::system::error_code ec;
      // The overload with an error code is used because an exception leaving the thread would end
      // the process.
      s.next_layer().close(ec);
    });
  }
  // Waits for serve to return, so the client must have finished or closed its end by the time the
  // peer is destroyed.
  ~Peer() { thread_.join(); }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The hub's side of one connection: answers the token, then fills the receiver's credit.
void serveHub(asio::ssl::stream<tcp::socket>& s, const std::string& event) {
  pn_connection_driver_t d;
  // The driver takes ownership of the connection and the transport; pn_connection_driver_destroy
  // releases both.
  pn_connection_driver_init(&d, pn_connection(), pn_transport());
  // The server role has to be set before the SASL layer is configured and before any bytes are
  // handled.
  pn_transport_set_server(d.transport);
  pn_sasl_allowed_mechs(pn_sasl(d.transport), "ANONYMOUS");
  pn_link_t* partition = nullptr;
  pn_link_t* replies = nullptr;
  size_t sent = 0;
  std::string buf(65536, '\0');
  // Each round drains the events, queues transfers, then does one write or one read. The read
  // blocks, so it is reached only when no output is left; otherwise the client could be waiting
  // for bytes still held here.
  while (!pn_connection_driver_finished(&d)) {
    while (pn_event_t* e = pn_connection_driver_next_event(&d)) {
      pn_link_t* l = pn_event_link(e);
      switch (pn_event_type(e)) {
        case PN_CONNECTION_REMOTE_OPEN:
          pn_connection_open(d.connection);
          break;
        case PN_CONNECTION_REMOTE_CLOSE:
          pn_connection_close(d.connection);
          break;
        case PN_SESSION_REMOTE_OPEN:
          pn_session_open(pn_event_session(e));
          break;
        case PN_LINK_REMOTE_OPEN: {
          const char* src = pn_terminus_get_address(pn_link_remote_source(l));
          // The client's own source and target are echoed in the answering attach, which tells it
          // that the link was accepted as asked.
          pn_terminus_copy(pn_link_source(l), pn_link_remote_source(l));
          pn_terminus_copy(pn_link_target(l), pn_link_remote_target(l));
          pn_link_open(l);
          if (pn_link_is_receiver(l)) {
            // A receiver here is the client's sending link, which may send its token request only
            // after it has been given credit.
            pn_link_flow(l, 16);
          } else if (std::string(src) == "$cbs") {
            replies = l;
          } else {
            partition = l;
          }
          break;
        }
        case PN_DELIVERY: {
          pn_delivery_t* dl = pn_event_delivery(e);
          // A message may arrive in several frames, each raising this event; it is read only when
          // complete, so pending is then its whole size.
          if (pn_link_is_receiver(l) && !pn_delivery_partial(dl)) {
            std::string req(pn_delivery_pending(dl), '\0');
            pn_link_recv(l, req.data(), req.size());
            pn_link_advance(l);
            pn_delivery_settle(dl);
            pn_message_t* m = pn_message();
            pn_message_decode(m, req.data(), req.size());
            pn_message_t* r = pn_message();
            // The client pairs the reply with its request by this id.
            pn_message_set_correlation_id(r, pn_message_get_id(m));
            pn_data_t* p = pn_message_properties(r);
            pn_data_put_map(p);
            pn_data_enter(p);
            pn_data_put_string(p, pn_bytes(11, "status-code"));
            // The status goes into the application properties, where 202 tells the client that the
            // token was accepted.
            pn_data_put_int(p, 202);
            pn_data_exit(p);
            size_t size = buf.size();
            pn_message_encode(r, buf.data(), &size);
            pn_delivery(replies, pn_dtag("r", 1));
            pn_link_send(replies, buf.data(), size);
            pn_link_advance(replies);
            pn_message_free(m);
            pn_message_free(r);
          }
          break;
        }
        default:
          break;
      }
    }
    if (partition != nullptr) {
      // Each advance uses up one credit, so a grant of 256 queues up to 256 events before anything
      // is written. The hub then waits for the client to grant more.
      while (pn_link_credit(partition) > 0 && sent < kEvents) {
        pn_delivery_t* dl = pn_delivery(partition, pn_dtag("e", 1));
        pn_link_send(partition, event.data(), event.size());
        pn_link_advance(partition);
        // Settling at once sends the transfer as settled, so no outcome is awaited and the same
        // tag can serve for every event.
        pn_delivery_settle(dl);
        ++sent;
      }
    }
    pn_bytes_t out = pn_connection_driver_write_buffer(&d);
    if (out.size > 0) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(out.start, out.size), ec);
      if (ec) break;
      // Tells the driver that these bytes are gone; out.start points into its own buffer and must
      // not be used afterwards.
      pn_connection_driver_write_done(&d, out.size);
      continue;
    }
    pn_rwbytes_t in = pn_connection_driver_read_buffer(&d);
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(in.start, in.size), ec);
    if (ec) {
      pn_connection_driver_read_close(&d);
      pn_connection_driver_write_close(&d);
      break;
    }
    pn_connection_driver_read_done(&d, n);
  }
  pn_connection_driver_destroy(&d);
}

// The argument is the credit the client grants. Each iteration covers the whole life of a
// connection, from connecting and authorising to closing, spread over 200,000 events.
void BM_HubReceive(benchmark::State& state) {
  const std::string event = encodedEvent(0);
  for (auto _ : state) {
    Peer peer([&](asio::ssl::stream<tcp::socket>& s) { serveHub(s, event); });
    auto hub =
        eventhubs::Hub::New("Endpoint=sb://localhost:" + std::to_string(peer.Port()) +
                                "/;SharedAccessKeyName=n;SharedAccessKey=k;EntityPath=h",
                            eventhubs::HubOptions{.Credit = static_cast<uint32_t>(state.range(0))});
    std::mutex mu;
    std::condition_variable cv;
    size_t got = 0;
    auto listener = (*hub)->Receive(
        base::Context(), "0",
        [&](const base::Context&, const eventhubs::Event&) -> base::Expected<void> {
          // The handler and the waiting benchmark thread share got under mu. Only the last event
          // notifies, which spares a wake-up for each of the others.
          std::lock_guard lk(mu);
          if (++got == kEvents) cv.notify_all();
          return {};
        },
        "");
    if (!listener) {
      state.SkipWithError(listener.error().Text().c_str());
      return;
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got == kEvents; });
    // Released before Close, so that a handler still needing mu cannot hold up the shutdown.
    lk.unlock();
    (void)(*hub)->Close(base::Context());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEvents * event.size()));
}

// The same bytes, as whole transfers, through the same TLS, only read.
void BM_BareTLS(benchmark::State& state) {
  const std::string event = encodedEvent(0);
  std::string block;
  // Sending 256 events per write keeps the cost of single small writes out of the baseline.
  for (int i = 0; i < 256; ++i) block += event;
  for (auto _ : state) {
    Peer peer([&](asio::ssl::stream<tcp::socket>& s) {
      for (size_t sent = 0; sent < kEvents; sent += 256) asio::write(s, asio::buffer(block));
    });
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // Set by serverCert, which ran when peer was constructed above; the peer must therefore come
    // first.
    ctx.load_verify_file(getenv("SSL_CERT_FILE"));
    asio::ssl::stream<tcp::socket> s(io, ctx);
    s.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(peer.Port())});
    s.set_verify_mode(asio::ssl::verify_peer);
    SSL_set_tlsext_host_name(s.native_handle(), "localhost");
    s.handshake(asio::ssl::stream_base::client);
    std::string buf(65536, '\0');
    size_t total = 0;
    // Rounded up exactly as the peer's loop does: 200,000 events take 782 blocks of 256. The two
    // must agree, or the reader would stop early or wait for more than is sent.
    const size_t want = ((kEvents + 255) / 256) * block.size();
    boost::system::error_code ec;
    while (total < want && !ec) total += s.read_some(asio::buffer(buf), ec);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEvents * event.size()));
}

}  // namespace

// Wall time is used because much of the work runs on threads other than the benchmark's own. Three
// iterations move 600,000 events.
BENCHMARK(BM_HubReceive)
    ->Arg(256)
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_BareTLS)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
