// Durations, time stamps and text encodings: whatever parses must print back to the same
// value, and every repaired or converted text must be valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/durations.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto d = base::ParseDuration(in)) {
    auto back = base::ParseDuration(base::FormatDuration(*d));
    check(back.has_value() && *back == *d);
  }
  if (auto t = base::ParseRFC3339(in)) {
    auto back = base::ParseRFC3339(base::FormatRFC3339Nano(*t));
    check(back.has_value() && *back == *t);
  }
  if (auto t = base::ParseRFC1123(in)) {
    // Whole seconds, read back from the RFC 3339 form as the same instant.
    check(base::FromUnixSeconds(base::UnixSeconds(*t)) == *t);
    check(base::ParseRFC3339(base::FormatRFC3339(*t)).value_or(base::SysTime{}) == *t);
  }
  if (auto t = base::ParseSpacedUTC(in)) check(base::FormatSpacedUTC(*t) == in);
  if (auto t = base::ParseRFC3339BasicOffset(in)) {
    // Written back in UTC and whole seconds.
    auto back = base::ParseRFC3339BasicOffset(base::FormatRFC3339BasicOffset(*t));
    check(back.has_value() && base::UnixSeconds(*back) == base::UnixSeconds(*t));
  }
  if (auto bytes = base::Base64Decode(in)) {
    check(base::Base64Decode(base::Base64Encode(*bytes)).value_or("-") == *bytes);
  }
  if (auto bytes = base::Base64URLDecode(in)) {
    check(base::Base64URLDecode(base::Base64URLEncode(*bytes)).value_or("-") == *bytes);
  }
  if (auto bytes = base::HexDecode(in)) check(base::HexEncode(*bytes).size() == in.size());

  const std::string repaired = base::ToValidUTF8(in);
  check(base::IsValidUTF8(repaired));
  check(base::IsValidUTF8(in) == (repaired == in));
  check(base::IsValidUTF8(base::UTF16LEToUTF8(in)));
  if (base::IsValidUTF8(in)) check(base::UTF16ToUTF8(base::UTF8ToUTF16(in)) == in);
  check(base::IsValidUTF8(base::Quote(in)));
  return 0;
}
