// Parquet objects come from buckets and queues that others write to. The input is a whole file:
// its footer, schema, page headers, compressed pages and encoded values are all the fuzzer's.
// Reading must end with rows or an error, and every row it gives must be one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "lib/parquet/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = parquet::File::Open(bytes);
  if (!file) return 0;
  auto schema = file->RowSchema();
  if (!schema) return 0;
  std::string out;
  if (!file->AppendJSONLines(base::Context(), *schema, out)) return 0;
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    if (end == std::string::npos) std::abort();  // every row ends with a line feed
    auto row = base::ParseJSON(std::string_view(out).substr(start, end - start));
    if (!row || !row->is_object()) std::abort();
    start = end + 1;
  }
  return 0;
}
