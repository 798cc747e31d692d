// The decoding that redaction runs to a fixed point: JSON string escapes, a few HTML character
// references and percent-encoding, one layer of each per pass. Vendors echo request data back
// in any of these, often nested, so a secret is only recognisable once every layer is gone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vendorerr {

// Decodes one layer: surrogate pairs, JSON escapes, character references, percent-encoding,
// in that order; invalid UTF-8 in the result becomes "?".
std::string DecodeOnce(std::string_view text);

// "%" and two hexadecimal digits become that byte; any other "%" is kept.
std::string PercentDecode(std::string_view text);

// Runs `step` (when given; it also learns the pass number, from 0) and one decoding pass at
// most five times, until a pass decodes nothing; the settled text is what the last step
// gave. Nothing when the fifth pass still decoded something: four layers settle, five don't.
using PassStep = std::function<std::string(std::string_view text, int pass)>;
std::optional<std::string> Canonicalize(std::string_view text, const PassStep& step = {});

}  // namespace vendorerr
