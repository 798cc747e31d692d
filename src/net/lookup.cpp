/*
 * Resolves a host name synchronously, blocking the calling thread, and turns both a resolver
 * failure and an empty answer into an error naming the host.
 */
#include "net/lookup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net {

base::Expected<void> LookupHost(const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, "", ec);
  if (ec) return base::Errorf("lookup {}: {}", host, ec.message());
  if (results.empty()) return base::Errorf("lookup {}: no such host", host);
  return {};
}

}  // namespace net
