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

}  // namespace

FrameBatch::FrameBatch() {
  std::random_device rd;
  rng_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

void FrameBatch::Clear() {
  // A batch keeps its buffer for the next one, but not one that a single large record grew:
  // that would hold its size for the life of the connection.
  if (buf_.capacity() > 4 * kFullBytes) {
    std::string().swap(buf_);
  } else {
    buf_.clear();
  }
  frames_ = 0;
  drained_ = 0;
}

// Hands on the whole slices the batch holds. The bytes left (less than a slice, or a frame
// too large for one write) move to the front; after a run of small records that is part of
// the last one.
void FrameBatch::drainSlices() {
  if (drain_ == nullptr || buf_.size() < kSliceBytes || Bytes() >= kFullBytes) return;
  const size_t n = buf_.size() / kSliceBytes * kSliceBytes;
  for (size_t at = 0; at < n; at += kSliceBytes) (*drain_)({buf_.data() + at, kSliceBytes});
  buf_.erase(0, n);
  drained_ += n;
}

namespace {

size_t headerSize(uint64_t n) { return (n < 126 ? 2 : n <= 0xFFFF ? 4 : 10) + 4; }

void writeHeader(char* out, uint8_t opcode, uint64_t n, uint32_t key) {
  size_t h = 0;
  auto put = [&](uint64_t b) { out[h++] = static_cast<char>(b & 0xFF); };
  put(0x80 | opcode);
  if (n < 126) {
    put(0x80 | n);
  } else if (n <= 0xFFFF) {
    put(0x80 | 126);
    put(n >> 8);
    put(n);
  } else {
    put(0x80 | 127);
    for (int i = 7; i >= 0; --i) put(n >> (8 * i));
  }
  std::memcpy(out + h, &key, 4);
}

}  // namespace

void FrameBatch::Add(uint8_t opcode, std::string_view payload) {
  size_t at = buf_.size();
  size_t h = headerSize(payload.size());
  uint32_t key = static_cast<uint32_t>(nextRandom(rng_));
  buf_.resize(at + h);
  writeHeader(buf_.data() + at, opcode, payload.size(), key);
  buf_.append(payload);
  mask(buf_.data() + at + h, payload.size(), key);
  ++frames_;
  drainSlices();
}

size_t FrameBatch::open() {
  size_t at = buf_.size();
  buf_.append(room_, '\0');
  return at;
}

// The payload was written after room for the header the last frame needed; when this one
// needs another size, the payload moves to follow it, so that the whole batch stays one
// contiguous write.
void FrameBatch::finish(size_t at, uint8_t opcode) {
  const uint64_t n = buf_.size() - at - room_;
  const size_t h = headerSize(n);
  if (h > room_) buf_.resize(at + h + n);
  if (h != room_) std::memmove(buf_.data() + at + h, buf_.data() + at + room_, n);
  if (h < room_) buf_.resize(at + h + n);
  room_ = h;
  uint32_t key = static_cast<uint32_t>(nextRandom(rng_));
  writeHeader(buf_.data() + at, opcode, n, key);
  mask(buf_.data() + at + h, n, key);
  ++frames_;
  drainSlices();
}

}  // namespace net
