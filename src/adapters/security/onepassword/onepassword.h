// The "1password" adapter as the host sees it: its configuration and its constructor. It reads
// an account's events through the legacy Events API with a bearer token (audit events, item
// usages and sign-in attempts) or through the Events API v3 with an OAuth client (audit
// events), and ships every event as a JSON record.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_onepassword {

enum class APIMode { kLegacy = 0, kV3 = 1 };

struct OnePasswordConfig {
  vrxclient::ClientOptions ClientOptions;
  // The legacy Events API's bearer token.
  std::string Token;
  // A region key ("business", "enterprise", "ca", "eu") or an https:// base URL.
  std::string Endpoint;
  // The Events API v3's OAuth client.
  std::string ClientID;
  std::string ClientSecret;
  // Events API v3 only: "-" (sent when empty) or the ID of the account owning the client.
  std::string Account;

  // The constructor does not call it: without any credential the adapter starts in legacy
  // mode with an empty token.
  base::Expected<void> Validate() const;
  // Which API the credentials choose, or why they choose none.
  base::Expected<APIMode> Mode() const;
  // "-" when Account is empty.
  std::string AccountOrDash() const { return Account.empty() ? "-" : Account; }
};

// The host's constructor: makes the ingestion client from client_options.
base::Expected<utils::Started> NewOnePasswordAdapter(const base::Context& ctx,
                                                     OnePasswordConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewOnePasswordAdapterWithSink(const base::Context& ctx,
                                                             std::unique_ptr<utils::Sink> sink,
                                                             OnePasswordConfig conf);

}  // namespace vrx_onepassword

template <>
inline constexpr auto base::kFields<vrx_onepassword::OnePasswordConfig> = base::Fields(
    base::Field("client_options", &vrx_onepassword::OnePasswordConfig::ClientOptions),
    base::Field("token", &vrx_onepassword::OnePasswordConfig::Token).OmitEmpty().Secret(),
    base::Field("endpoint", &vrx_onepassword::OnePasswordConfig::Endpoint).OmitEmpty(),
    base::Field("client_id", &vrx_onepassword::OnePasswordConfig::ClientID).OmitEmpty(),
    base::Field("client_secret", &vrx_onepassword::OnePasswordConfig::ClientSecret)
        .OmitEmpty()
        .Secret(),
    base::Field("account", &vrx_onepassword::OnePasswordConfig::Account).OmitEmpty());
