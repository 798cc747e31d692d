// Client: the connection to the platform's REST API. It holds the options (with the current
// bearer token), the logger and one HTTP client, and carries every REST call through one
// retrying path that exchanges the API key for a token first and again once on a refusal.
// A Client may be used by several threads at once; the token is its only changing state.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/halvora/client_options.h"
#include "lib/halvora/dict.h"
#include "lib/halvora/logger.h"
#include "lib/halvora/rest_request.h"

namespace halvora {

class HttpTransport;
struct Group;
struct GroupListItem;
struct GroupInfo;
struct GroupCreateResponse;

// The answer of "who": every member may be absent, which differs from empty.
struct WhoAmIJsonResponse {
  std::optional<std::map<std::string, std::vector<std::string>>> UserPerms;
  std::optional<std::vector<std::string>> Orgs;
  std::optional<std::vector<std::string>> Perms;
  std::optional<std::string> Ident;

  bool HasPermissionForOrg(const std::string& oid, const std::string& permission) const;
  bool HasAccessToOrg(const std::string& oid) const;
};

struct jwtResponse {
  std::string JWT;
};

inline constexpr base::ErrorId ErrNoAPIKey{"no api key configured", base::ErrorKind::kInvalid};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& OID() const { return oid_; }
  HVLogger& Logger() const { return *logger_; }
  std::shared_ptr<HVLogger> SharedLogger() const { return logger_; }

  // The current token, without any exchange.
  std::string GetCurrentJWT() const;
  // Exchanges the API key for a token asking for the given lifetime, and keeps it.
  base::Expected<std::string> RefreshJWT(base::Duration lifetime);
  base::Expected<WhoAmIJsonResponse> WhoAmI();

  // ---- user groups (groups.cpp)
  base::Expected<std::vector<GroupListItem>> GetGroups();
  // Every group's full record, in one request.
  base::Expected<std::vector<GroupInfo>> GetGroupsConcurrent();
  base::Expected<GroupCreateResponse> CreateGroup(const std::string& name);
  // A handle on the group; nothing is sent.
  Group GetGroup(const std::string& gid);

  // Closes the HTTP client's idle connections; later requests open new ones.
  void CloseIdleConnections();

 private:
  friend class Organization;
  friend class HiveClient;
  friend class RestCall;
  friend struct ClientTestPeer;
  friend base::Expected<std::unique_ptr<Client>> buildClient(ClientOptions,
                                                             std::shared_ptr<HVLogger>);

  struct Attempt {
    int status = 0;  // 0 when no answer arrived
    std::optional<base::Error> err;
  };

  Client(ClientOptions options, std::shared_ptr<HVLogger> logger,
         std::unique_ptr<HttpTransport> http, std::unique_ptr<HttpTransport> serviceHttp);

  // Up to nRetries + 1 attempts, with the waits and the token renewal of the REST API.
  base::Expected<void> reliableRequest(const base::Context& ctx, const std::string& method,
                                       const std::string& path, restRequest req);
  // One attempt.
  Attempt request(const base::Context& ctx, const std::string& method, const std::string& path,
                  const restRequest& req);

  base::Expected<void> serviceRequest(ResponseTarget response, const std::string& serviceName,
                                      const Dict& request, bool isAsync);
  base::Expected<void> extensionRequest(ResponseTarget response, const std::string& extension,
                                        const std::string& action, const Dict& data,
                                        bool impersonate);

  bool hasAPIKey() const { return !options_.APIKey.empty(); }

  // options_ is fixed after construction except JWT, which tokenMu_ guards.
  ClientOptions options_;
  const std::string oid_;
  std::shared_ptr<HVLogger> logger_;
  std::unique_ptr<HttpTransport> http_;
  // For the calls that make their own connection (the replay service's), which follow the
  // standard proxy variables where the REST API is reached directly.
  std::unique_ptr<HttpTransport> serviceHttp_;
  std::string baseURL_;
  std::string jwtURL_;
  mutable std::mutex tokenMu_;
};

// Makes a client from options that name an organization or a user, completing missing
// credentials from HV_OID and the like, then from the file HV_CREDS_FILE names, then from
// ~/.halvora. An absent logger becomes HVLoggerEmpty.
base::Expected<std::unique_ptr<Client>> NewClient(ClientOptions options,
                                                  std::shared_ptr<HVLogger> logger);
base::Expected<std::unique_ptr<Client>> NewClientFromLoader(
    ClientOptions options, std::shared_ptr<HVLogger> logger,
    const std::vector<ClientOptionLoader*>& loaders);

// The platform's API root and token endpoint: HV_API_URL and HV_JWT_URL when set, else the
// build's defaults.
std::string DefaultAPIURL();
std::string DefaultJWTURL();

}  // namespace halvora

template <>
inline constexpr auto base::kFields<halvora::WhoAmIJsonResponse> =
    base::Fields(base::Field("user_perms", &halvora::WhoAmIJsonResponse::UserPerms),
                 base::Field("orgs", &halvora::WhoAmIJsonResponse::Orgs),
                 base::Field("perms", &halvora::WhoAmIJsonResponse::Perms),
                 base::Field("ident", &halvora::WhoAmIJsonResponse::Ident));

template <>
inline constexpr auto base::kFields<halvora::jwtResponse> =
    base::Fields(base::Field("jwt", &halvora::jwtResponse::JWT));
