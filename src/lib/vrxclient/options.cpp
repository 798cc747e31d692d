/*
 * Checks client options along two separate paths that stop at the first problem.
 * ClientOptions::Validate leaves the options untouched and leans on the descriptors' own Validate
 * methods. PrepareOptions first fills in proxy timeouts, then runs its own mapping checks through
 * checkDescriptor, whose messages name the configuration field at fault.
 */
#include "lib/vrxclient/options.h"

#include "net/url.h"

namespace vrxclient {
namespace {

base::Expected<void> validateProxy(const ProxyOptions& proxy) {
  // Without a URL there is no proxy, so a leftover username or password is not looked at.
  if (proxy.URL.empty()) return {};
  auto url = net::Url::ParseAbsolute(proxy.URL);
  if (!url) return base::Errorf("invalid proxy URL: {}", url.error().Text());
  if (url->HasUserInfo()) {
    return base::Error(
        "proxy URL must not contain credentials - use proxy.username and proxy.password fields "
        "instead");
  }
  // The two differ only when exactly one is set; both empty means a proxy without authentication.
  if (proxy.Username.empty() != proxy.Password.empty()) {
    return base::Error("proxy authentication requires both username and password");
  }
  return {};
}

// The index counts from zero: a bad third index descriptor reads "index descriptor 2 invalid:
// ...".
base::Error wrapIndexed(base::Error cause, std::string_view prefix, size_t i) {
  std::string text = fmt::format("{} {} invalid: {}", prefix, i, cause.Text());
  return base::Wrap(std::move(cause), std::move(text));
}

// The checks NewClient makes of one descriptor; `name` is how its messages refer to it.
base::Expected<void> checkDescriptor(const protocol::MappingDescriptor& m,
                                     const std::string& name) {
  auto wrap = [&](base::Error cause, std::string_view what) {
    std::string text = fmt::format("invalid {}.{}: {}", name, what, cause.Text());
    return base::Wrap(std::move(cause), std::move(text));
  };
  if (auto r = protocol::ValidateEventsPath(m.EventsPath); !r) {
    return wrap(std::move(r).error(), "events_path");
  }
  if (!m.ParsingRE.empty()) {
    if (auto r = protocol::CheckRegexp(m.ParsingRE); !r) {
      return wrap(std::move(r).error(), "parsing_re");
    }
  }
  // Needs no emptiness test, since an empty map has no names to refuse.
  if (auto r = protocol::CheckGrokDefinitions(m.ParsingGrok); !r) {
    return wrap(std::move(r).error(), "parsing_grok");
  }
  return {};
}

}  // namespace

base::Expected<void> ClientOptions::Validate() const {
  if (Identity.Oid.empty()) return base::Error("missing oid");
  if (Identity.InstallationKey.empty()) return base::Error("missing installation_key");
  if (Platform.empty()) return base::Error("missing platform");
  TRY(validateProxy(Proxy));
  for (size_t i = 0; i < Indexing.size(); ++i) {
    if (auto r = Indexing[i].Validate(); !r) {
      return wrapIndexed(std::move(r).error(), "index descriptor", i);
    }
  }
  // A non-empty Mappings takes the place of the single Mapping, which is then not checked here.
  if (!Mappings.empty()) {
    for (size_t i = 0; i < Mappings.size(); ++i) {
      if (auto r = Mappings[i].Validate(); !r) {
        return wrapIndexed(std::move(r).error(), "mapping descriptor", i);
      }
    }
    return {};
  }
  if (auto r = Mapping.Validate(); !r) {
    std::string text = fmt::format("mapping descriptor invalid: {}", r.error().Text());
    return base::Wrap(std::move(r).error(), std::move(text));
  }
  return {};
}

base::Expected<void> PrepareOptions(ClientOptions& opts) {
  auto orDefault = [](base::Duration& d, base::Duration def) {
    // Only an exact zero counts as unset: a connect timeout of 0 becomes 10 seconds, while any
    // other value stays.
    if (d == base::Duration::zero()) d = def;
  };
  orDefault(opts.Proxy.HandshakeTimeout, kDefaultProxyHandshakeTimeout);
  orDefault(opts.Proxy.ConnectTimeout, kDefaultProxyConnectTimeout);
  orDefault(opts.Proxy.ReadWriteTimeout, kDefaultProxyReadWriteTimeout);

  // An empty type passes, so a default-constructed Mapping gets through.
  if (!protocol::IsValidSensorIdentityType(opts.Mapping.SensorIdentityType)) {
    return base::Error("invalid mapping.sensor_identity_type");
  }
  for (const auto& m : opts.Mappings) {
    if (!protocol::IsValidSensorIdentityType(m.SensorIdentityType)) {
      return base::Error("invalid mappings.sensor_identity_type");
    }
  }
  for (size_t i = 0; i < opts.Mappings.size(); ++i) {
    const auto& m = opts.Mappings[i];
    // Applies to each entry of the list, even a list of one; the single Mapping may go without a
    // parsing rule.
    if (m.ParsingRE.empty() && m.ParsingGrok.empty()) {
      return base::Errorf(
          "mappings[{}].parsing_re or parsing_grok not set, one is required for multiple mappings",
          i);
    }
    TRY(checkDescriptor(m, fmt::format("mappings[{}]", i)));
  }
  // Runs even when Mappings is filled, unlike the check in ClientOptions::Validate.
  return checkDescriptor(opts.Mapping, "mapping");
}

}  // namespace vrxclient
