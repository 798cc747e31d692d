// The Unicode classes the events-path check needs beyond base/encoding.h: white space and the
// control and format (invisible) characters.
#pragma once

#include <string_view>

namespace vrxclient::unicode {

bool IsSpace(char32_t c);
// General category Cc.
bool IsControl(char32_t c);
// General category Cf (soft hyphen, zero-width space, bidirectional marks, ...).
bool IsFormat(char32_t c);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace vrxclient::unicode
