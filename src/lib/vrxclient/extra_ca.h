// An extra certificate authority certificate trusted on the proxy path, embedded at build
// time: the platform's intermediate kept in cmake/certs, or the PEM file the build names
// (HV_EXTRA_CA_PEM).
#pragma once

#include <string_view>

namespace vrxclient {

extern const std::string_view kExtraCAPEM;

}  // namespace vrxclient
