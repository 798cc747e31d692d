// Configuration text from users and records from peers: JSON, YAML and MessagePack readers
// must fail cleanly on anything, and what they accept must write back out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/msgpack.h"
#include "base/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = base::ParseJSON(text)) (void)base::WriteJSON(*v);
  base::JSONReader reader(text);
  for (int i = 0; i < 64 && reader.More(); ++i) {
    if (!reader.Next()) break;
  }
  if (auto docs = base::ParseYAMLDocuments(text)) {
    for (const auto& d : *docs) (void)base::WriteYAML(base::YAMLToValue(d));
  }
  (void)base::ParseMsgpack(text);
  return 0;
}
