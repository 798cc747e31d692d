// Paths and file-name patterns from configuration: cleaning is idempotent and a pattern
// either matches, does not, or is refused, without reading past its end.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string clean = os::Clean(in);
  if (os::Clean(clean) != clean) std::abort();
  const size_t split = in.find('\n');
  if (split != std::string_view::npos) {
    (void)os::Match(in.substr(0, split), in.substr(split + 1));
  } else if (auto self = os::Match(in, in);
             self && !*self && in.find_first_of("*?[\\") == std::string_view::npos) {
    std::abort();  // a pattern without special characters matches itself
  }
  return 0;
}
