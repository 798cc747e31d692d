// Calls to the organization's own services (search, AI sessions, cases), which live at hosts
// of their own that the organization's site URLs name, rather than under the REST API's root.
// Each service has its site key, the path its routes share, and the texts of its failures; a
// call is otherwise an ordinary RestCall, escaped segments, retries and token included.
//
//   constexpr ServiceRoute kCases{"cases", "/api/v1/", "failed to resolve cases service root",
//                                 "cases request failed ({method} {path})"};
//   return SendToService(org, kCases, RestCall("GET", {"cases", "12"}).Context(ctx), Into(out));
#pragma once

#include <string_view>

#include "base/expected.h"
#include "lib/halvora/rest_call.h"
#include "lib/halvora/rest_request.h"

namespace halvora {

class Organization;

struct ServiceRoute {
  std::string_view SiteKey;  // the organization's site URL that is the service's root
  std::string_view Prefix;   // between the root and the call's segments: "/v1/", "/api/v1/"
  // Wraps a failure to find the root: "<RootFailure>: <cause>".
  std::string_view RootFailure;
  // Wraps a failed call when not empty, with {method} and {path} (the escaped segments, no
  // prefix) filled in; otherwise the call's own error prefix, if any, stands.
  std::string_view CallFailure;
};

// Sends the call at the service's root. A segment that is empty, "." or ".." fails first, so
// nothing at all is sent; then the root is looked up (the site URLs are read without the
// call's context, once per organization) and the call made with the call's context.
base::Expected<void> SendToService(Organization& org, const ServiceRoute& route, RestCall call,
                                   ResponseTarget target = nullptr);

template <class T>
base::Expected<T> GetFromService(Organization& org, const ServiceRoute& route, RestCall call) {
  T out{};
  TRY(SendToService(org, route, std::move(call), Into(out)));
  return out;
}

}  // namespace halvora
