// The MIME reader over hostile messages: it must not crash or loop, each part's body must come
// from the message's bytes (no part above twice its size, the most that
// quoted-printable line breaks can add), and the header helpers must
// accept any field value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/mime/header.h"
#include "lib/mime/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto reader = mime::Reader::Open(msg);
  if (!reader) return 0;
  size_t parts = 0;
  while (true) {
    auto p = reader->NextPart();
    if (!p || !*p) break;
    // Every leaf part ends at a delimiter of its own, so there cannot be more than bytes.
    if (++parts > size + 1) std::abort();
    if ((*p)->Body.size() > 2 * size + 2) std::abort();
    for (const auto& [name, value] : (*p)->Head.List()) {
      (void)mime::ParseMediaType(value);
      if (mime::DecodeWords(value).size() > 4 * value.size() + 4) std::abort();
    }
  }
  reader->Close();
  return 0;
}
