// The platform's compressed payloads: standard Base64 (line breaks ignored) of a gzip stream
// holding one JSON value; only that first value counts, whatever follows it.
#pragma once

#include <string_view>

#include "base/expected.h"
#include "base/json.h"

namespace halvora {

// The payload's first JSON value, numbers cleaned; each stage's failure is returned as it is.
base::Expected<base::Value> decompressPayload(std::string_view payload);

}  // namespace halvora
