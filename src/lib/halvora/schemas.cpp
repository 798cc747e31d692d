/*
 * Reads the organization's event schemas, lists the platform names in the ontology, and resets the
 * schemas. The field tables tie JSON keys to struct members, and the Organization methods build a
 * RestCall whose reply is decoded through them. Each method makes one request and keeps nothing
 * between calls; a failed request or decode is returned as the error.
 */
#include "lib/halvora/schemas.h"

#include <cstdint>
#include <map>

#include "base/fields.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

template <>
constexpr auto base::kFields<halvora::Schemas> =
    base::Fields(base::Field("event_types", &halvora::Schemas::EventTypes));

template <>
constexpr auto base::kFields<halvora::Schema> =
    base::Fields(base::Field("elements", &halvora::Schema::Elements),
                 base::Field("event_type", &halvora::Schema::EventType));

template <>
constexpr auto base::kFields<halvora::SchemaResponse> =
    base::Fields(base::Field("schema", &halvora::SchemaResponse::Schema));

namespace halvora {

base::Expected<Schemas> Organization::GetSchemas() {
  return RestCall("GET", {"orgs", GetOID(), "schema"}).Get<Schemas>(client());
}

base::Expected<Schemas> Organization::GetSchemasForPlatform(const std::string& platform) {
  return RestCall("GET", {"orgs", GetOID(), "schema"})
      .Query("platform", platform)
      .Get<Schemas>(client());
}

base::Expected<std::vector<std::string>> Organization::GetPlatformNames() {
  using Names = std::map<std::string, int64_t>;
  TRY_ASSIGN(const Names names,
             RestCall("GET", {"ontology"}).Unwrap("platforms").Get<Names>(client()));
  // The ontology maps each name to a number, and only the names are kept. The map is ordered, so
  // they come out sorted.
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& [name, id] : names) out.push_back(name);
  return out;
}

base::Expected<SchemaResponse> Organization::GetSchema(const std::string& eventType) {
  return RestCall("GET", {"orgs", GetOID(), "schema", eventType}).Get<SchemaResponse>(client());
}

base::Expected<bool> Organization::ResetSchemas() {
  using Answer = std::map<std::string, bool>;
  TRY_ASSIGN(const Answer answer,
             RestCall("DELETE", {"orgs", GetOID(), "schema"}).Get<Answer>(client()));
  // A reply without "success" gives false, not an error, just as an explicit false does.
  const auto it = answer.find("success");
  return it != answer.end() && it->second;
}

}  // namespace halvora
