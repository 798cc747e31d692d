// An extra certificate authority certificate trusted on the proxy path, embedded at build
// time from the PEM file the build names (HV_EXTRA_CA_PEM); empty when it names none.
#pragma once

#include <string_view>

namespace vrxclient {

extern const std::string_view kExtraCAPEM;

}  // namespace vrxclient
