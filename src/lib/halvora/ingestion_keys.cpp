/*
 * Lists, sets and deletes an organization's ingestion keys on one REST path, told apart by the
 * HTTP method.
 */
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {

base::Expected<Dict> Organization::GetIngestionKeys() {
  return RestCall("GET", {"insight", GetOID(), "ingestion_keys"})
      .Unwrap("keys", base::Error("no ingestion keys"))
      .Get<Dict>(client());
}

base::Expected<Dict> Organization::SetIngestionKeys(const std::string& name) {
  return RestCall("POST", {"insight", GetOID(), "ingestion_keys"})
      .Form("name", name)
      .Get<Dict>(client());
}

// The name goes in the query string here, whereas SetIngestionKeys sends it as a form field.
base::Expected<Dict> Organization::DelIngestionKeys(const std::string& name) {
  return RestCall("DELETE", {"insight", GetOID(), "ingestion_keys"})
      .Query("name", name)
      .Get<Dict>(client());
}

}  // namespace halvora
