// The event feed's splitter and item decoder over hostile bytes. None may crash; however the
// feed is cut into pieces, the values found must be the same, each must be the exact bytes of
// the feed that it spans, and a value the decoder takes must keep its raw form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/security/falconcloud/event_item.h"
#include "adapters/security/falconcloud/splitter.h"
#include "base/json.h"

namespace {

struct Result {
  std::vector<std::string> values;
  bool failed = false;
};

Result split(std::string_view in, size_t piece) {
  Result r;
  falconstream::Splitter s(1 << 16, 64);
  auto take = [&](std::string_view v) -> base::Expected<void> {
    r.values.emplace_back(v);
    return {};
  };
  for (size_t i = 0; i < in.size() && !r.failed; i += piece) {
    if (!s.Feed(in.substr(i, piece), take)) r.failed = true;
  }
  if (!r.failed && !s.Finish(take)) r.failed = true;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Result whole = split(in, in.size() + 1);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}}) {
    const Result cut = split(in, piece);
    if (cut.failed != whole.failed || cut.values != whole.values) std::abort();
  }
  size_t at = 0;
  for (const std::string& v : whole.values) {
    const size_t found = in.find(v, at);
    if (v.empty() || found == std::string_view::npos) std::abort();
    at = found + v.size();
    base::Expected<base::Value> parsed = base::ParseJSON(v);
    if (!parsed) continue;
    base::Expected<falconstream::EventItem> item = falconstream::DecodeItem(*parsed);
    if (item && item->Raw != *parsed) std::abort();
  }
  return 0;
}
