#include <cstring>
#include <random>

#include "net/websocket.h"

namespace net {
namespace {

// splitmix64: masking keys only need to be unpredictable to the page scripts that masking
// defends against, not cryptographic; the seed comes from the system's random source.
uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void mask(char* data, size_t n, uint32_t key) {
  uint64_t wide = (static_cast<uint64_t>(key) << 32) | key;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= wide;
    std::memcpy(data + i, &v, 8);
  }
  unsigned char k[4];
  std::memcpy(k, &key, 4);
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ k[i % 4]);
}

constexpr size_t kMaxHeader = 14;

}  // namespace

FrameBatch::FrameBatch() {
  std::random_device rd;
  rng_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

void FrameBatch::Clear() {
  buf_.clear();
  spans_.clear();
  bytes_ = 0;
}

void FrameBatch::Add(uint8_t opcode, std::string_view payload) {
  size_t at = open();
  buf_.append(payload);
  finish(at, opcode);
}

size_t FrameBatch::open() {
  size_t at = buf_.size();
  buf_.append(kMaxHeader, '\0');
  return at;
}

// The header is written right-aligned into the room reserved by open(), so the frame is
// contiguous; the unused bytes in front of it are simply not part of any span.
void FrameBatch::finish(size_t at, uint8_t opcode) {
  size_t start = at + kMaxHeader;
  uint64_t n = buf_.size() - start;
  unsigned char hdr[kMaxHeader];
  size_t h = 0;
  hdr[h++] = static_cast<unsigned char>(0x80 | opcode);
  if (n < 126) {
    hdr[h++] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    hdr[h++] = 0x80 | 126;
    hdr[h++] = static_cast<unsigned char>(n >> 8);
    hdr[h++] = static_cast<unsigned char>(n);
  } else {
    hdr[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) hdr[h++] = static_cast<unsigned char>(n >> (8 * i));
  }
  uint32_t key = static_cast<uint32_t>(nextRandom(rng_));
  std::memcpy(hdr + h, &key, 4);
  h += 4;
  std::memcpy(buf_.data() + start - h, hdr, h);
  mask(buf_.data() + start, n, key);
  spans_.emplace_back(start - h, h + n);
  bytes_ += h + n;
}

}  // namespace net
