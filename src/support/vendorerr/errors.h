// Vendor failures as errors that are safe to log: the vendor's text, redacted of the adapter's
// secrets and folded onto one bounded line, inside an error that still matches its category
// and its cause, so the adapter can decide by category and report the text as it stands.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace vendorerr {

inline constexpr size_t kMaxLine = 2048;
inline constexpr size_t kMaxBody = 16384;
inline constexpr std::string_view kTruncatedSuffix = " ... [truncated]";

using Secrets = std::span<const std::string>;

// err's text redacted, on one line and cut to 2048 bytes, after "prefix: " when a prefix is
// given (the prefix is ours and is not redacted). The result wraps err.
base::Error Wrap(std::string_view prefix, const base::Error& err, Secrets secrets = {});
std::optional<base::Error> Wrap(std::string_view prefix, const std::optional<base::Error>& err,
                                Secrets secrets = {});

// kind's text, then ": " and the detail redacted, on one line and cut as by Wrap (nothing when
// the detail folds to nothing). The result matches both kind and cause.
base::Error Kind(const base::Error& kind, std::string_view detail,
                 const std::optional<base::Error>& cause = std::nullopt, Secrets secrets = {});

// "HTTP 404 Not Found" (the reason phrase when the code has one), then ": " and the first 16384
// bytes of the body redacted and on one line, cut to 2048 bytes, then " ... [truncated]" when
// anything was cut or the body was not read to its end.
std::string HTTPText(const net::HTTPResponse& response, std::string_view body, bool truncated,
                     Secrets secrets = {});

}  // namespace vendorerr
