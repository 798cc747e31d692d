// What the ThreatLocker adapter reads from a portal answer: the records of its list (whatever
// key holds them), each record's id and time. None may crash; there are never more records
// than elements, every record has an id, and a time that reads is one a stamp can hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adapters/security/threatlocker/threatlocker_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const std::string& itemsPath : {std::string(), std::string("rows")}) {
    base::Expected<vrx_threatlocker::Items> items = vrx_threatlocker::ExtractItems(in, itemsPath);
    if (!items) continue;
    if (items->Records.size() > items->Elements) std::abort();
    for (const utils::Dict& record : items->Records) {
      if (record.empty()) std::abort();
      if (vrx_threatlocker::RecordID(record, "a/*/b").empty()) std::abort();
      (void)vrx_threatlocker::ParseTimestamp(record.FindOneString("dateTime"));
    }
  }
  (void)vrx_threatlocker::ParseTimestamp(in);
  return 0;
}
