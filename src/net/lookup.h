// Name resolution on its own, for callers that wait for the network to come up before they
// start (a service started at boot).
#pragma once

#include <string>

#include "base/expected.h"

namespace net {

// Whether `host` resolves to at least one address; the resolver's failure otherwise.
base::Expected<void> LookupHost(const std::string& host);

}  // namespace net
