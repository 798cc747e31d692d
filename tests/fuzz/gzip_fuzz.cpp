// gzip streams from outside: damaged input fails cleanly, the limit holds, and whatever
// decompresses compresses and decompresses back to itself. Half the inputs are made into
// valid streams first and then damaged at a chosen byte, since random bytes rarely get past
// the header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (data[0] & 1) {
    in = base::GzipCompress(in) + (data[0] & 2 ? base::GzipCompress(in) : "");
    in[(size_t{data[1]} << 8 | data[2]) % in.size()] ^= static_cast<char>(data[0] | 1);
  }
  constexpr size_t kLimit = 1 << 20;
  auto out = base::GzipDecompress(in, kLimit);
  if (!out) return 0;
  if (out->size() > kLimit) std::abort();
  if (base::GzipDecompress(base::GzipCompress(*out), kLimit).value_or("-") != *out) std::abort();
  return 0;
}
