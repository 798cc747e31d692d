// Reaches the parts of a Client that the organization's resources use, for tests.
#pragma once

#include "lib/halvora/client.h"

namespace halvora {

// Each member is static and forwards to the client passed in, so tests need no instance and
// nothing is kept between calls. Options, BaseURL and JWTURL hand out references into that client,
// which must outlive them.
struct ClientTestPeer {
  static const ClientOptions& Options(const Client& c) { return c.options_; }
  static const std::string& BaseURL(const Client& c) { return c.baseURL_; }
  static const std::string& JWTURL(const Client& c) { return c.jwtURL_; }
  // The request is taken by value and moved on to the client; the client's result comes back
  // unchanged, so a test sees its success or its error text just as the client made them.
  static base::Expected<void> ReliableRequest(Client& c, const base::Context& ctx,
                                              const std::string& method, const std::string& path,
                                              restRequest req) {
    return c.reliableRequest(ctx, method, path, std::move(req));
  }
  static base::Expected<void> ExtensionRequest(Client& c, ResponseTarget target,
                                               const std::string& name, const std::string& action,
                                               const Dict& data, bool impersonate) {
    return c.extensionRequest(std::move(target), name, action, data, impersonate);
  }
  static base::Expected<void> ServiceRequest(Client& c, ResponseTarget target,
                                             const std::string& name, const Dict& request,
                                             bool isAsync) {
    return c.serviceRequest(std::move(target), name, request, isAsync);
  }
};

}  // namespace halvora
