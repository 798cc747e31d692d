/*
 * Builds the organization handle, ties its lifetime to its client and live stream, and checks the
 * caller's permissions. Most methods forward to the client the handle owns, so token and request
 * handling stay there. Closing is also done by the destructor, so an explicit Close is followed by
 * a second one when the handle goes.
 */
#include "lib/halvora/organization.h"

#include <algorithm>

#include "base/strings.h"
#include "lib/halvora/client.h"
#include "lib/halvora/org_info.h"
#include "lib/halvora/spout.h"

namespace halvora {

base::Expected<std::shared_ptr<Organization>> NewOrganizationFromClientOptions(
    ClientOptions options, std::shared_ptr<HVLogger> logger) {
  TRY_ASSIGN(std::unique_ptr<Client> client, NewClient(std::move(options), std::move(logger)));
  // The constructor is private and open to this function as a friend; std::make_shared could not
  // reach it, hence the plain new.
  return std::shared_ptr<Organization>(new Organization(std::move(client)));
}

Organization::Organization(std::unique_ptr<Client> client)
    : client_(std::move(client)), logger_(client_->SharedLogger()) {}

Organization::~Organization() { Close(); }

const std::string& Organization::GetOID() const { return client_->OID(); }
HVLogger& Organization::Logger() const { return *logger_; }
const std::string& Organization::InvestigationID() const { return invID_; }
Client& Organization::client() { return *client_; }
std::string Organization::GetCurrentJWT() const { return client_->GetCurrentJWT(); }
base::Expected<WhoAmIJsonResponse> Organization::WhoAmI() { return client_->WhoAmI(); }

Organization& Organization::WithInvestigationID(std::string id) {
  invID_ = std::move(id);
  return *this;
}

void Organization::Close() {
  {
    std::lock_guard lk(spoutMutex_);
    // Shutdown runs with spoutMutex_ held, so nothing it waits for may take that mutex. spout_
    // stays set afterwards.
    if (spout_ != nullptr) spout_->Shutdown();
  }
  client_->CloseIdleConnections();
}

std::string Organization::RefreshJWT(base::Duration lifetime) {
  return client_->RefreshJWT(lifetime).value_or(std::string());
}

base::Expected<void> Organization::ServiceRequest(ResponseTarget response,
                                                  const std::string& serviceName,
                                                  const Dict& request, bool isAsync) {
  return client_->serviceRequest(std::move(response), serviceName, request, isAsync);
}

base::Expected<void> Organization::ExtensionRequest(ResponseTarget response,
                                                    const std::string& extension,
                                                    const std::string& action, const Dict& data,
                                                    bool impersonate) {
  return client_->extensionRequest(std::move(response), extension, action, data, impersonate);
}

base::Expected<void> Organization::call(const std::string& method, const std::string& path,
                                        restRequest req) {
  // Always a fresh context, so requests made through here cannot be cancelled by a caller.
  return client_->reliableRequest(base::Context(), method, path, std::move(req));
}

base::Expected<AuthorizeResult> Organization::Authorize(
    const std::vector<std::string>& permissions) {
  auto who = WhoAmI();
  if (!who) return base::Errorf("Error with WhoAmI request: {}", who.error());

  // A user with a single organization is answered in the orgs/perms form, so user_perms is
  // trusted only when it lists more than one.
  std::vector<std::string> effective;
  if (who->UserPerms && who->UserPerms->size() > 1) {
    // When user_perms lists several organizations but not this one, effective stays empty; orgs
    // and perms are not tried as a fallback.
    if (const auto it = who->UserPerms->find(GetOID()); it != who->UserPerms->end()) {
      effective = it->second;
    }
  } else if (who->Orgs && who->Perms &&
             std::find(who->Orgs->begin(), who->Orgs->end(), GetOID()) != who->Orgs->end()) {
    effective = *who->Perms;
  }

  // Collects everything that is lacking, so one error names it all. An empty request lacks nothing
  // and succeeds, which lets a caller just read its identity and permissions.
  std::vector<std::string> missing;
  for (const std::string& p : permissions) {
    if (std::find(effective.begin(), effective.end(), p) == effective.end()) missing.push_back(p);
  }
  if (!missing.empty()) {
    std::string list = "[";
    // Entries are separated by a space, without commas: two missing permissions a and b are listed
    // as ["a" "b"].
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) list += ' ';
      list += base::Quote(missing[i]);
    }
    list += ']';
    return base::Errorf("unauthorized, missing permissions: {}", list);
  }

  AuthorizeResult result;
  result.Ident = who->Ident.value_or(std::string());
  // Reports all the caller holds for this organization, not just the permissions asked about.
  for (const std::string& p : effective) result.Permissions.push_back(Permission{p});
  return result;
}

}  // namespace halvora
