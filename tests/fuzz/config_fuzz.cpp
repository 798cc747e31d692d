// Configuration from users and from the platform: a file of JSON or YAML documents, or key=value
// parameters for one adapter type, read into the host's configuration records. Reading must
// fail cleanly on anything, and a configuration it accepts must write out, masked or not, and
// read back to the same record: the host keeps a started configuration's JSON and reads it
// again when the platform's record changes.
//
// The first byte chooses the form: JSON, YAML, or parameters whose first line names the
// adapter type.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.h"
#include "base/json.h"
#include "base/yaml.h"
#include "host/adapter_type.h"
#include "host/config.h"
#include "host/load.h"
#include "support/utils/parse_cli.h"

namespace {

// Writes c in every form the host writes it and checks that its JSON reads back unchanged. The
// texts are compared as values: a byte that is not UTF-8 is written as an escaped replacement
// character the first time and as the character itself the next.
void checkWritesBack(const host::Configuration& c) {
  const std::string json = base::ToJSON(c);
  (void)base::ToYAML(c);
  (void)base::ToYAML(c, true);
  (void)base::WriteJSON(base::ToValue(c, base::WriteOptions{.Mask = true}));
  auto again = host::DecodeConfigs(json, base::Format::kJSON);
  if (!again || again->size() != 1) std::abort();
  auto first = base::ParseJSON(json);
  auto second = base::ParseJSON(base::ToJSON(again->front()));
  if (!first || !second || *first != *second) std::abort();
}

void params(std::string_view text) {
  const size_t eol = text.find('\n');
  const std::string_view key = text.substr(0, eol);
  const host::AdapterType* type = host::FindAdapterType(key);
  if (type == nullptr) return;
  std::vector<std::string> args;
  for (size_t p = eol; p != std::string_view::npos && p < text.size();) {
    const size_t next = text.find('\n', p + 1);
    args.emplace_back(text.substr(p + 1, next == std::string_view::npos ? next : next - p - 1));
    p = next;
  }
  host::Configuration c;
  if (!utils::ParseCLI("", args, *type->Record, c.General.Member(key)->Record())) return;
  checkWritesBack(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      const auto fmt = data[0] % 3 == 0 ? base::Format::kJSON : base::Format::kYAML;
      auto configs = host::DecodeConfigs(text, fmt);
      if (!configs) return 0;
      for (const host::Configuration& c : *configs) checkWritesBack(c);
      break;
    }
    default:
      params(text);
  }
  return 0;
}
