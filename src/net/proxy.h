// Which proxy the process environment names for a URL: HTTPS_PROXY for https and wss,
// HTTP_PROXY for http and ws (each also in lower case, the upper-case name first), unless
// NO_PROXY excludes the host. NO_PROXY is a comma-separated list of "*", host names (which
// also match their subdomains; a leading "." is allowed), IP addresses and CIDR prefixes, each
// optionally with ":port". Loopback hosts ("localhost", 127.0.0.0/8, ::1) are never proxied.
#pragma once

#include <optional>

#include "base/expected.h"
#include "net/url.h"

namespace net {

// The proxy for `target`, or none. A proxy value without a scheme is taken as "http://". A
// value that does not parse is an error, never "no proxy": traffic would otherwise go past the
// proxy an administrator meant, unseen.
base::Expected<std::optional<Url>> ProxyFromEnvironment(const Url& target);

// Whether every proxy variable that is set parses, for a process to refuse to start on one
// that does not.
base::Expected<void> CheckProxyEnvironment();

}  // namespace net
