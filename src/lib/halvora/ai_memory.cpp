/*
 * Sets or removes single keys of an organization's AI memory records. Both operations build a
 * one-entry map and post it through one shared helper; a string value writes the key, a null value
 * removes it.
 */
#include "base/json.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {
namespace {

// Writes only the entries given; a null entry removes that memory.
base::Expected<void> setAIMemoryEntries(Organization& org, const std::string& recordName,
                                        base::Object entries) {
  // For key k and value v the form field carries the JSON text {"memories": {"k": "v"}}.
  const base::Object data = {{"memories", std::move(entries)}};
  return RestCall("POST", {"hive", "ai_memory", org.GetOID(), recordName, "data"})
      .Form("data", base::WriteJSON(data))
      .Send(org.client());
}

}  // namespace

base::Expected<void> Organization::SetAIMemory(const std::string& recordName,
                                               const std::string& key, const std::string& value) {
  return setAIMemoryEntries(*this, recordName, {{key, value}});
}

base::Expected<void> Organization::DeleteAIMemory(const std::string& recordName,
                                                  const std::string& key) {
  return setAIMemoryEntries(*this, recordName, {{key, nullptr}});
}

}  // namespace halvora
