// The wire forms of the protocol records: the data frame's MessagePack, the connection
// header's JSON and the decoding of the platform's control frames.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/expected.h"
#include "lib/vrxclient/protocol.h"

namespace vrxclient::protocol {

// Appends the MessagePack map of a data message to out: keys x a t j b o p e s this parent
// target inv in that order, empty members left out but x, and x and s always in the 9-byte
// unsigned 64-bit form.
// forceAck writes `a` as set whatever the message holds.
void AppendMessagePack(const DataMessage& msg, std::string& out, bool forceAck = false);

// The header document followed by a line feed, members in their fixed order.
std::string EncodeHeader(const ConnectionHeader& header);

// Appends the mapping descriptor's JSON object, empty members left out.
void AppendMappingJSON(std::string& out, const MappingDescriptor& m);

// Decodes a control frame; unknown members are ignored, absent ones read as 0 or empty.
base::Expected<ControlMessage> DecodeControl(std::string_view frame);

}  // namespace vrxclient::protocol
