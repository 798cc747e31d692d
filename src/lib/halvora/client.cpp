#include "lib/halvora/client.h"

#include <algorithm>

#include "base/strings.h"
#include "lib/halvora/errors.h"
#include "lib/halvora/http_transport.h"
#include "os/env.h"

namespace halvora {

namespace {

std::string envOr(const char* name, const char* fallback) {
  std::string v = os::Getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

bool lacksRequirements(const ClientOptions& o) { return o.OID.empty() && o.UID.empty(); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string DefaultAPIURL() { return envOr("HV_API_URL", HV_DEFAULT_API_URL); }
std::string DefaultJWTURL() { return envOr("HV_JWT_URL", HV_DEFAULT_JWT_URL); }

Client::Client(ClientOptions options, std::shared_ptr<HVLogger> logger,
               std::unique_ptr<HttpTransport> http, std::unique_ptr<HttpTransport> serviceHttp)
    : options_(std::move(options)),
      oid_(options_.OID),
      logger_(std::move(logger)),
      http_(std::move(http)),
      serviceHttp_(std::move(serviceHttp)),
      baseURL_(options_.URL.empty() ? DefaultAPIURL() : options_.URL),
      jwtURL_(options_.JWTURL.empty() ? DefaultJWTURL() : options_.JWTURL) {}

Client::~Client() = default;

base::Expected<std::unique_ptr<Client>> buildClient(ClientOptions options,
                                                    std::shared_ptr<HVLogger> logger) {
  // The platform is reached directly: the standard proxy variables are not followed.
  TRY_ASSIGN(std::unique_ptr<HttpTransport> http,
             HttpTransport::New(HttpTransport::Settings{.ProxyFromEnvironment = false}));
  TRY_ASSIGN(std::unique_ptr<HttpTransport> serviceHttp,
             HttpTransport::New(HttpTransport::Settings{.ProxyFromEnvironment = true}));
  return std::unique_ptr<Client>(
      new Client(std::move(options), std::move(logger), std::move(http), std::move(serviceHttp)));
}

base::Expected<std::unique_ptr<Client>> NewClientFromLoader(
    ClientOptions options, std::shared_ptr<HVLogger> logger,
    const std::vector<ClientOptionLoader*>& loaders) {
  if (!logger) logger = std::make_shared<HVLoggerEmpty>();
  const bool lacking = lacksRequirements(options);
  base::Expected<void> valid = options.validate();
  if (!lacking && valid) return buildClient(std::move(options), std::move(logger));
  if (loaders.empty()) {
    if (lacking) return NewHVError(kClientMissingRequirements);
    return std::move(valid).error();
  }

  std::optional<ClientOptions> taken;
  for (ClientOptionLoader* loader : loaders) {
    TRY_ASSIGN(ClientOptions loaded, loader->Load(options));
    const bool found = !lacksRequirements(loaded);
    taken = std::move(loaded);
    if (found) break;
  }
  if (lacksRequirements(*taken)) return NewHVError(kClientMissingRequirements);
  TRY(taken->validate());
  return buildClient(std::move(*taken), std::move(logger));
}

base::Expected<std::unique_ptr<Client>> NewClient(ClientOptions options,
                                                  std::shared_ptr<HVLogger> logger) {
  const std::string credsFile = os::Getenv("HV_CREDS_FILE");
  EnvironmentClientOptionLoader env;
  FileClientOptionLoader named(credsFile);
  FileClientOptionLoader home(kDefaultCredentialsFile);
  return NewClientFromLoader(std::move(options), std::move(logger), {&env, &named, &home});
}

std::string Client::GetCurrentJWT() const {
  std::lock_guard<std::mutex> lock(tokenMu_);
  return options_.JWT;
}

void Client::CloseIdleConnections() {
  http_->CloseIdleConnections();
  serviceHttp_->CloseIdleConnections();
}

base::Expected<std::string> Client::RefreshJWT(base::Duration lifetime) {
  if (!hasAPIKey()) return ErrNoAPIKey;
  URLValues form;
  form["secret"] = {options_.APIKey};
  if (!options_.UID.empty()) form["uid"] = {options_.UID};
  if (!options_.OID.empty()) form["oid"] = {options_.OID};
  if (lifetime.count() != 0) {
    form["expiry"] = {
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count())};
  }
  if (options_.Permissions) {
    std::string joined;
    for (const std::string& p : *options_.Permissions) {
      if (!joined.empty()) joined += ',';
      joined += p;
    }
    form["perms"] = {joined};
  }
  const std::string body = net::EncodeQuery(form);
  const HeaderList headers = {{"User-Agent", "halvora-sdk"},
                              {"Content-Type", "application/x-www-form-urlencoded"}};
  const base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(10));
  TRY_ASSIGN(const HttpAnswer answer, http_->Do(ctx, "POST", jwtURL_, headers, &body));
  if (answer.Status != 200) return NewRESTError(answer.StatusLine, answer.Status);
  jwtResponse decoded;
  TRY(Into(decoded)(answer.Body));
  std::lock_guard<std::mutex> lock(tokenMu_);
  options_.JWT = decoded.JWT;
  return decoded.JWT;
}

base::Expected<WhoAmIJsonResponse> Client::WhoAmI() {
  WhoAmIJsonResponse who;
  TRY(reliableRequest(base::Context(), "GET", "who", makeDefaultRequest(Into(who))));
  return who;
}

bool WhoAmIJsonResponse::HasPermissionForOrg(const std::string& oid,
                                             const std::string& permission) const {
  if (UserPerms) {
    const auto it = UserPerms->find(oid);
    if (it != UserPerms->end() && contains(it->second, permission)) return true;
  }
  if (Orgs && Perms && contains(*Orgs, oid)) return contains(*Perms, permission);
  return false;
}

bool WhoAmIJsonResponse::HasAccessToOrg(const std::string& oid) const {
  if (UserPerms && UserPerms->count(oid) != 0) return true;
  if (Orgs && Perms) return contains(*Orgs, oid);
  return false;
}

}  // namespace halvora
