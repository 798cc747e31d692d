/*
 * Names events by a shortened hash and packs a stream position into 16 bytes. ConfirmedSerial
 * reads back what PositionBytes writes, so the two must keep the same layout.
 */
#include "support/collector/history.h"

#include "base/hash.h"

namespace collector {
namespace {

void putBig(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

uint64_t getBig(std::string_view in) {
  uint64_t v = 0;
  // Without the cast, a byte such as 0xFF would be sign-extended where char is signed and set
  // every higher bit of v.
  for (char c : in) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

}  // namespace

EventDigest Digest(std::initializer_list<std::string_view> parts) {
  base::Sha256Hasher h;
  for (std::string_view p : parts) h.Update(p);
  const base::Digest full = h.Finish();
  EventDigest d;
  std::memcpy(d.data(), full.data(), d.size());
  return d;
}

std::string PositionBytes(uint64_t generation, uint64_t serial) {
  std::string out;
  out.reserve(16);
  putBig(out, generation);
  putBig(out, serial);
  return out;
}

std::optional<uint64_t> ConfirmedSerial(const std::map<std::string, std::string>& confirmed,
                                        std::string_view stream, uint64_t generation) {
  auto it = confirmed.find(std::string(stream));
  // The exact length is checked first, so both 8-byte halves below are there to read.
  if (it == confirmed.end() || it->second.size() != 16) return std::nullopt;
  const std::string_view pos = it->second;
  if (getBig(pos.substr(0, 8)) != generation) return std::nullopt;
  return getBig(pos.substr(8));
}

}  // namespace collector
