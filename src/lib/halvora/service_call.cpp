#include "lib/halvora/service_call.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/halvora/organization.h"

namespace halvora {

base::Expected<void> SendToService(Organization& org, const ServiceRoute& route, RestCall call,
                                   ResponseTarget target) {
  auto path = call.Path();
  auto failure = [&](base::Error cause) -> base::Error {
    if (route.CallFailure.empty()) return cause;
    const std::string text = fmt::format(
        fmt::runtime(route.CallFailure), fmt::arg("method", call.Method()),
        fmt::arg("path", path ? *path : fmt::format("{}", fmt::join(call.Segments(), "/"))));
    return base::Wrapf(std::move(cause), "{1}: {0}", text);
  };
  if (!path) return failure(std::move(path).error());

  auto root = org.getServiceRoot(std::string(route.SiteKey));
  if (!root) return base::Wrapf(std::move(root).error(), "{1}: {0}", route.RootFailure);
  call.Root(*root + std::string(route.Prefix));
  auto sent = call.Send(org.client(), std::move(target));
  if (!sent) return failure(std::move(sent).error());
  return {};
}

}  // namespace halvora
