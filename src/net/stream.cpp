/*
 * Runs asynchronous socket and TLS operations to completion on the calling thread, so that a
 * blocking call can still be interrupted by its context. Each stream owns an io_context that is
 * driven only while a call waits. A call starts one operation whose handler stores the result in
 * the caller's locals and sets a flag, then waits for that flag. Dialling repeats this for
 * resolving, connecting and, with TLS, the handshake. An interrupted read or write leaves the
 * stream closed for good.
 */
#include "net/stream.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <mutex>
#include <optional>

#include "net/tls_detail.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Wakes the waiting thread's io_context when a context ends; shared with the subscription,
// which may fire after the wait is over.
struct Waker {
  std::mutex mu;
  asio::io_context* io = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    // The empty handler exists only to make run_one return, so that the loop in await looks at the
    // context again. Posting under the lock keeps the io_context from being detached halfway.
    if (io != nullptr) asio::post(*io, [] {});
  }
};

}  // namespace

// Members are destroyed in reverse order, which the layout relies on: the stream goes before the
// TLS context and the io_context it was built on.
struct ClientStream::Impl {
  asio::io_context io;
  std::optional<asio::ssl::context> ssl;
  // Built for plain connections too; those use only the socket underneath and skip the TLS layer.
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  bool useTLS = true;
  bool closed = false;
  std::string host;

  tcp::socket& socket() { return stream->next_layer(); }

  // Runs one asynchronous step to its end. When the context ends first, `cancel` cuts the step
  // short and the context's error is returned in place of the step's own.
  std::optional<base::Error> await(const base::Context& ctx, const std::function<void()>& cancel,
                                   const bool& done) {
    auto waker = std::make_shared<Waker>();
    waker->io = &io;
    base::Subscription sub = ctx.OnDone([waker] { waker->Wake(); });
    bool cut = false;
    io.restart();
    // Waits for the handler even after cancelling. The handlers write to the caller's locals by
    // reference, so returning before they ran would leave them writing to a dead stack frame.
    while (!done) {
      // Tested before each run_one, so a context that ended before the wait began is noticed
      // without any wake-up.
      if (!cut && ctx.Done()) {
        cut = true;
        cancel();
      }
      io.run_one();
      // An io_context that runs out of work stops, and run_one then returns at once without
      // running anything until it is restarted.
      if (io.stopped()) io.restart();
    }
    {
      // After this a late Wake finds null and does nothing, so it cannot touch an io_context that
      // has since been destroyed.
      std::lock_guard lk(waker->mu);
      waker->io = nullptr;
    }
    // A step that completes after the cut still reports the context's error, even if it succeeded.
    if (cut) return ctx.Err().value_or(base::Error(base::ErrCancelled));
    return std::nullopt;
  }

  // Closing the socket makes its pending operations complete with an error, which is what lets the
  // loop in await finish.
  void abort() {
    boost::system::error_code ec;
    socket().close(ec);
  }
};

base::Expected<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') {
      return base::Error(fmt::format("address {}: missing port in address", address),
                         base::ErrorKind::kInvalid);
    }
    // For "[::1]:443" the bracket is at index 4, so the host is the 3 characters from index 1 and
    // the port starts at index 6.
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Error(fmt::format("address {}: missing port in address", address),
                         base::ErrorKind::kInvalid);
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // Refuses an unbracketed IPv6 address such as "::1:443", where the last colon could belong to
    // either part.
    if (host.find(':') != std::string_view::npos) {
      return base::Error(fmt::format("address {}: too many colons in address", address),
                         base::ErrorKind::kInvalid);
    }
  }
  uint16_t n = 0;
  // Parsing into uint16_t bounds the port: "65536" is out of range, and "443x" fails because p
  // stops before the end.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size()) {
    return base::Error(fmt::format("address {}: invalid port", address), base::ErrorKind::kInvalid);
  }
  return std::make_pair(std::string(host), n);
}

ClientStream::ClientStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClientStream::~ClientStream() { Close(); }

base::Expected<std::unique_ptr<ClientStream>> ClientStream::Dial(const base::Context& ctx,
                                                                 const std::string& address,
                                                                 const StreamDialOptions& opts) {
  TRY_ASSIGN(auto hostPort, SplitHostPort(address));
  auto im = std::make_unique<Impl>();
  im->host = hostPort.first;
  im->useTLS = opts.UseTLS;
  SSL_CTX_up_ref(opts.Trust.Native());  // the asio context below releases this reference
  im->ssl.emplace(opts.Trust.Native());
  im->stream.emplace(im->io, *im->ssl);
  const std::string what = fmt::format("dial tcp {}", address);

  tcp::resolver resolver(im->io);
  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  resolver.async_resolve(im->host, std::to_string(hostPort.second),
                         [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
                           ec = e;
                           results = std::move(r);
                           done = true;
                         });
  if (auto cut = im->await(
          ctx, [&] { resolver.cancel(); }, done)) {
    return base::Wrap(*cut, what + ": " + cut->Text());
  }
  if (ec) return base::Errorf("{}: {}", what, ec.message());

  // Reset before each step; with the flag still set from the last one, await would return at once.
  done = false;
  asio::async_connect(im->socket(), results,
                      [&](const boost::system::error_code& e, const tcp::endpoint&) {
                        ec = e;
                        done = true;
                      });
  if (auto cut = im->await(
          ctx, [&] { im->abort(); }, done)) {
    return base::Wrap(*cut, what + ": " + cut->Text());
  }
  if (ec) return base::Errorf("{}: {}", what, ec.message());
  // A failure to set this is not checked: the connection works without it, only small writes may
  // be held back for a while.
  im->socket().set_option(tcp::no_delay(true), ec);

  if (opts.UseTLS) {
    SSL* ssl = im->stream->native_handle();
    // Has to precede the handshake, whose first message carries the server name and whose
    // verification uses the expected host.
    if (!detail::PrepareClientSession(ssl, im->host)) {
      return base::Error("tls: cannot name the server: " + detail::LastOpenSSLError());
    }
    done = false;
    im->stream->async_handshake(asio::ssl::stream_base::client,
                                [&](const boost::system::error_code& e) {
                                  ec = e;
                                  done = true;
                                });
    if (auto cut = im->await(
            ctx, [&] { im->abort(); }, done)) {
      return base::Wrap(*cut, "tls: handshake with " + im->host + ": " + cut->Text());
    }
    if (ec) return detail::HandshakeError(ssl, im->host, ec.message());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ClientStream>(new ClientStream(std::move(im)));
}

base::Expected<size_t> ClientStream::ReadSome(const base::Context& ctx, char* buf, size_t max) {
  Impl& im = *impl_;
  if (im.closed) return base::Error("read: the connection is closed", base::ErrorKind::kIO);
  bool done = false;
  boost::system::error_code ec;
  size_t got = 0;
  auto onRead = [&](const boost::system::error_code& e, size_t n) {
    ec = e;
    got = n;
    done = true;
  };
  if (im.useTLS) {
    im.stream->async_read_some(asio::buffer(buf, max), onRead);
  } else {
    im.socket().async_read_some(asio::buffer(buf, max), onRead);
  }
  if (auto cut = im.await(
          ctx, [&] { im.abort(); }, done)) {
    // The cancel callback has already closed the socket, so the flag makes later reads and writes
    // fail early and Close a no-op.
    im.closed = true;
    return base::Wrap(*cut, "read: " + cut->Text());
  }
  // Bytes come before the error: data that arrived is handed over first, and a lasting failure
  // shows up on the next read.
  if (got > 0) return got;
  // A peer that drops TCP without the TLS closing message is reported as an ordinary end of
  // stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return base::Error(ErrStreamClosed);
  }
  return base::Error("read: " + ec.message(), base::ErrorKind::kIO);
}

// Returns once all of data is sent or the write fails, so the view needs to live only for the
// call. After a failure part of it may already have gone out; the count is not reported.
base::Expected<void> ClientStream::Write(const base::Context& ctx, std::string_view data) {
  Impl& im = *impl_;
  if (im.closed) return base::Error("write: the connection is closed", base::ErrorKind::kIO);
  bool done = false;
  boost::system::error_code ec;
  auto onWrite = [&](const boost::system::error_code& e, size_t) {
    ec = e;
    done = true;
  };
  if (im.useTLS) {
    asio::async_write(*im.stream, asio::buffer(data.data(), data.size()), onWrite);
  } else {
    asio::async_write(im.socket(), asio::buffer(data.data(), data.size()), onWrite);
  }
  if (auto cut = im.await(
          ctx, [&] { im.abort(); }, done)) {
    im.closed = true;
    return base::Wrap(*cut, "write: " + cut->Text());
  }
  if (ec) return base::Error("write: " + ec.message(), base::ErrorKind::kIO);
  return {};
}

// Also run by the destructor, so a second call must do nothing. Errors are dropped, since the peer
// may have gone already.
void ClientStream::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ec;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket().close(ec);
}

}  // namespace net
