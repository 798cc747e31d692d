// What the BigQuery adapter makes of a result page: its schema, and each row's record by that
// schema, and the input as a TIMESTAMP cell's text. None may crash; a timestamp it accepts is
// RFC 3339 text of a year from 0001 to 9999.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapters/cloud/bigquery/query.h"
#include "base/json.h"
#include "base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto ts = vrx_bigquery::TimestampText(in); ts) {
    if (ts->size() < 20 || ts->back() != 'Z' || !base::ParseRFC3339Civil(*ts)) std::abort();
  }

  auto doc = base::ParseJSON(in);
  if (!doc || !doc->is_object()) return 0;
  const base::Object& o = doc->get_object();
  const base::Value* schema = o.if_contains("schema");
  const base::Value* fields =
      schema && schema->is_object() ? schema->get_object().if_contains("fields") : nullptr;
  if (fields == nullptr) return 0;
  auto columns = vrx_bigquery::ParseSchema(*fields);
  if (!columns) return 0;
  const base::Value* rows = o.if_contains("rows");
  if (rows == nullptr || !rows->is_array()) return 0;
  for (const base::Value& row : rows->get_array()) {
    const base::Value* f = row.is_object() ? row.get_object().if_contains("f") : nullptr;
    if (f == nullptr || !f->is_array()) continue;
    (void)vrx_bigquery::Record(*columns, *columns, f->get_array());
    (void)vrx_bigquery::Record({}, *columns, f->get_array());
  }
  return 0;
}
