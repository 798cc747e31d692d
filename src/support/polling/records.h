// Small rules about vendor records and links that several adapters need alike: a record's
// content hash, used as its key when it has no usable id, and whether a link the vendor gave
// may be followed with the adapter's credentials.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "net/http_headers.h"

namespace polling {

// Hex SHA-256 of the record's JSON with keys sorted at every level: equal records share it
// whatever order their members came in.
std::string ContentHash(const base::Value& record);

// A record's key for de-duplication: the non-empty text in its member `idMember`, else its
// ContentHash, so that records without a usable id are told apart by content rather than all
// sharing the empty key.
std::string RecordKey(const base::Object& record, std::string_view idMember);

// True when link is an absolute http or https URL on the origin (scheme, host and effective
// port) of base; its query may hold bytes that need escaping. Links elsewhere must not receive the
// adapter's credentials.
bool SameOriginLink(std::string_view base, std::string_view link);

// Whether an answer's Link fields (each a comma-separated list) name a page with rel="next".
bool HasNextLink(const net::HeaderList& headers);

}  // namespace polling
