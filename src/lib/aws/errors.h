// How AWS failures look to callers. A request that reached the service and was refused is an
// error with kind kStatus, its HTTP status (base::Error::Status()) and a ServiceError detail
// with the service's code and message; when the answer has no body (a HEAD, a bare 404) the
// code is made from the status ("NotFound", "Forbidden", ...). A request that never got an
// answer has no status and no ServiceError.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace aws {

struct ServiceError : base::ErrorDetail {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;
};

// The service error carried by err, or nullptr for a failure that got no answer.
inline const ServiceError* AsServiceError(const base::Error& err) { return err.As<ServiceError>(); }
// Its code, or "" when there is none.
std::string_view ErrorCode(const base::Error& err);

// The code AWS's clients give an answer without a body: 404 "NotFound", 403 "Forbidden",
// 412 "PreconditionFailed", ... and otherwise the standard reason phrase without blanks.
std::string CodeFromStatus(int status);

enum class ErrorBody { kXML, kJSON };

// The error for a refused answer: "<operation>: <code>: <message> (HTTP <status>)".
base::Error ResponseError(std::string_view operation, const net::HTTPResponse& resp,
                          ErrorBody form);

}  // namespace aws
