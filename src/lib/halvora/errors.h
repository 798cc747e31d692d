// The platform API client's own failures. Each is a base::Error carrying a typed detail, so
// callers test with As<RESTError>() (and the like) rather than by reading the text.
#pragma once

#include <string>

#include "base/error.h"

namespace halvora {

// A requirement of the client itself was not met; Code names which.
struct hvError : base::ErrorDetail {
  std::string Code;
};

// The client's options cannot be used.
struct InvalidClientOptionsError : base::ErrorDetail {
  std::string S;
};

// The platform refused a call: S holds the status line, and for REST calls also the body.
// The error also carries the HTTP status (base::Error::Status()).
struct RESTError : base::ErrorDetail {
  std::string S;
};

inline constexpr const char* kClientMissingRequirements = "CLIENT_MISSING_REQUIREMENTS";

// "halvora client: <code>"
base::Error NewHVError(std::string code);
// "invalid client options: <s>"
base::Error NewInvalidClientOptionsError(std::string s);
// The same around an inner error, which stays reachable as a cause.
base::Error NewInvalidClientOptionsError(std::string prefix, base::Error inner);
// "api error: <s>", with the status.
base::Error NewRESTError(std::string s, int status);

// True when the platform answered that the organization has no subscription to the service.
bool IsServiceNotRegisteredError(const base::Error& err);

}  // namespace halvora
