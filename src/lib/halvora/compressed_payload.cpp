#include "lib/halvora/compressed_payload.h"

#include "base/compress.h"
#include "base/encoding.h"

namespace halvora {

namespace {
// What one payload may grow to once decompressed: far above any listing the platform sends,
// and low enough that a hostile payload cannot exhaust memory.
constexpr size_t kMaxDecompressed = size_t{1} << 30;
}  // namespace

base::Expected<base::Value> decompressPayload(std::string_view payload) {
  TRY_ASSIGN(const std::string compressed, base::Base64Decode(payload));
  TRY_ASSIGN(const std::string text, base::GzipDecompress(compressed, kMaxDecompressed));
  base::JSONReader reader(text);
  TRY_ASSIGN(std::optional<base::Value> first, reader.Next());
  if (!first) return base::Error("unexpected end of JSON input");
  base::CleanNumbers(*first);
  return std::move(*first);
}

}  // namespace halvora
