// Reading answers whose failures get reported. A refused answer's body is read only as far as
// an error report quotes it, and only for a moment, so that a vendor that stalls or floods its
// error pages never holds a collecting thread for long.
#pragma once

#include <cstddef>
#include <limits>

#include "base/context.h"
#include "base/expected.h"
#include "net/http_client.h"

namespace vendorerr {

// Sends request under ctx. A 2xx answer is read whole, up to okLimit bytes (Truncated when
// cut). Any other answer's body is read to at most 16384 bytes, and for at most 500 ms after its
// head arrived (200 ms when the status is 429 or 500 and above); its Truncated is set when the
// end of the body was not seen. Errors are the client's: the time limit is not one. When
// `headStatus` is given it receives the status of the answer's head, also when the body then
// failed, so a caller can tell a failed read of an answer from a failed request (0: no head).
base::Expected<net::HTTPResponse> ReadBody(const base::Context& ctx, net::HTTPClient& client,
                                           const net::HTTPRequest& request,
                                           size_t okLimit = std::numeric_limits<size_t>::max(),
                                           int* headStatus = nullptr);

}  // namespace vendorerr
