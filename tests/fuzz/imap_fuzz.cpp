// The IMAP response parser over hostile server bytes: it must not crash, must keep within its
// limits, and must read the same responses however the stream is cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/imap/client.h"
#include "lib/imap/response.h"

namespace {

// Flattens a value with its kind, number and nested items, so that two readings differing only in
// type or nesting give different strings.
std::string describe(const imap::Value& v) {
  std::string out = std::to_string(static_cast<int>(v.kind)) + ":" + v.text + ":" +
                    std::to_string(v.number) + "(";
  for (const imap::Value& item : v.list) out += describe(item) + " ";
  return out + ")";
}

// The seed is a copy that the read callback advances, so the same input gives the same cuts on
// every run.
std::vector<std::string> readAll(std::string_view stream, uint32_t seed, bool cut) {
  imap::ReaderLimits limits;
  limits.MaxLiteral = 4096;
  limits.MaxLine = 8192;
  limits.MaxDepth = 16;
  size_t pos = 0;
  imap::ResponseReader reader(
      [&](char* buf, size_t max) -> base::Expected<size_t> {
        if (pos >= stream.size()) return base::Error("end", base::ErrorKind::kEOF);
        size_t n = std::min(max, stream.size() - pos);
        if (cut) {
          // Takes the generator's upper bits, as the low bits of such a sequence repeat quickly. A
          // piece is 1 to 32 bytes, never 0.
          seed = seed * 1103515245u + 12345u;
          n = std::min<size_t>(n, 1 + (seed >> 16) % 32);
        }
        std::copy_n(stream.data() + pos, n, buf);
        pos += n;
        return n;
      },
      limits);
  std::vector<std::string> out;
  while (true) {
    auto r = reader.Next();
    // The end of the stream and a refused response both stop the loop, so the result is what was
    // read before it.
    if (!r) break;
    std::string d = std::to_string(static_cast<int>(r->kind)) + r->tag + "|" + r->status + "|" +
                    r->code + "|" + r->text + "|" + r->name + "|" + std::to_string(r->number);
    for (const imap::Value& v : r->values) {
      if (v.kind == imap::Value::Kind::kString && v.text.size() > limits.MaxLiteral + 8192) {
        std::abort();
      }
      d += describe(v);
    }
    // Adds the fetched sections' bytes, so that a cut inside a literal is compared too.
    if (auto m = imap::ParseFetch(*r)) {
      d += "#" + std::to_string(m->Uid);
      for (const auto& [name, bytes] : m->Sections) d += name + "=" + bytes;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Two bytes choose the cuts and the rest is the server's stream; the uncut reading ignores the
  // seed.
  const uint32_t seed = data[0] | (static_cast<uint32_t>(data[1]) << 8);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (readAll(stream, seed, false) != readAll(stream, seed, true)) std::abort();
  return 0;
}
