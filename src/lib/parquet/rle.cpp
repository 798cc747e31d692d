/*
 * Turns packed bytes into integers with two primitives: ReadVarint for headers and counts,
 * UnpackBits for one value in a bit stream. HybridDecoder and DeltaDecoder keep their place in
 * their fields, so a later Decode goes on in the middle of a run or miniblock. Both open the next
 * one only when a value is wanted. DeltaDecoder needs a successful Init first.
 */
#include "lib/parquet/rle.h"

#include <cstring>

namespace parquet {

// Seven bits per byte, lowest group first, a set top bit meaning that more follow: AC 02 gives
// 0x2C + (2 << 7) = 300. pos moves even when the result is false.
bool ReadVarint(std::string_view data, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && pos < data.size(); shift += 7) {
    const auto b = static_cast<uint8_t>(data[pos++]);
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

uint64_t UnpackBits(std::string_view data, uint64_t bit, int width) {
  if (width == 0) return 0;
  const size_t byte = bit >> 3;
  const int shift = static_cast<int>(bit & 7);
  uint64_t word = 0;
  const size_t avail = data.size() - byte;
  // Near the end of data fewer than eight bytes are copied and the rest of word stays zero. The
  // first byte must land in the low bits, so this relies on a little-endian machine.
  std::memcpy(&word, data.data() + byte, avail >= 8 ? 8 : avail);
  uint64_t v = word >> shift;
  // A wide value can reach into a ninth byte: shift 5 and width 62 need 67 bits, so 3 come from
  // there. shift is above 0 here, which keeps 64 - shift below 64.
  if (shift + width > 64) {
    const auto extra = static_cast<uint8_t>(byte + 8 < data.size() ? data[byte + 8] : 0);
    v |= uint64_t{extra} << (64 - shift);
  }
  return width == 64 ? v : v & ((uint64_t{1} << width) - 1);
}

HybridDecoder::HybridDecoder(std::string_view data, int bitWidth) : data_(data), width_(bitWidth) {}

bool HybridDecoder::nextRun() {
  uint64_t header;
  if (pos_ >= data_.size() || !ReadVarint(data_, pos_, header)) return false;
  if ((header & 1) == 0) {
    rleLeft_ = header >> 1;
    const size_t bytes = (static_cast<size_t>(width_) + 7) / 8;
    if (data_.size() - pos_ < bytes) return false;
    rleValue_ = 0;
    for (size_t i = 0; i < bytes; ++i)
      rleValue_ |= uint64_t{static_cast<uint8_t>(data_[pos_ + i])} << (8 * i);
    pos_ += bytes;
    return rleLeft_ > 0 || nextRun();
  }
  const uint64_t groups = header >> 1;
  // Writers pad the last group, but a page may end before the padding: take what is there.
  const uint64_t want = groups * static_cast<uint64_t>(width_);
  const size_t bytes = want > data_.size() - pos_ ? data_.size() - pos_ : static_cast<size_t>(want);
  packed_ = data_.substr(pos_, bytes);
  pos_ += bytes;
  packedBit_ = 0;
  // A run cut short counts whole values only: one group of width 3 wants 3 bytes, and with 2 left
  // it holds 16 / 3 = 5 values, not 8. Width 0 must not reach the division.
  packedLeft_ = width_ == 0 ? groups * 8 : std::min<uint64_t>(groups * 8, bytes * 8 / width_);
  return packedLeft_ > 0 || (groups == 0 && nextRun());
}

template <class T>
bool HybridDecoder::Decode(T* out, size_t n) {
  while (n > 0) {
    if (rleLeft_ > 0) {
      const size_t m = rleLeft_ < n ? static_cast<size_t>(rleLeft_) : n;
      const T v = static_cast<T>(rleValue_);
      for (size_t i = 0; i < m; ++i) out[i] = v;
      out += m;
      n -= m;
      rleLeft_ -= m;
    } else if (packedLeft_ > 0) {
      const size_t m = packedLeft_ < n ? static_cast<size_t>(packedLeft_) : n;
      for (size_t i = 0; i < m; ++i) {
        out[i] = static_cast<T>(UnpackBits(packed_, packedBit_, width_));
        packedBit_ += width_;
      }
      out += m;
      n -= m;
      packedLeft_ -= m;
    } else if (!nextRun()) {
      return false;
    }
  }
  return true;
}

// The template's body is visible only in this source, so others can link against just these
// element types.
template bool HybridDecoder::Decode<uint16_t>(uint16_t*, size_t);
template bool HybridDecoder::Decode<uint32_t>(uint32_t*, size_t);
template bool HybridDecoder::Decode<uint8_t>(uint8_t*, size_t);

bool DecodeBitPackedMSB(std::string_view data, int bitWidth, uint16_t* out, size_t n) {
  if (static_cast<uint64_t>(n) * bitWidth > static_cast<uint64_t>(data.size()) * 8) return false;
  uint64_t bit = 0;
  for (size_t i = 0; i < n; ++i) {
    uint16_t v = 0;
    for (int b = 0; b < bitWidth; ++b, ++bit) {
      const auto byte = static_cast<uint8_t>(data[bit >> 3]);
      // Byte 0x1B at width 2 splits into 00 01 10 11 and gives 0, 1, 2, 3.
      v = static_cast<uint16_t>((v << 1) | ((byte >> (7 - (bit & 7))) & 1));
    }
    out[i] = v;
  }
  return true;
}

bool DeltaDecoder::Init(std::string_view data) {
  data_ = data;
  pos_ = 0;
  uint64_t first;
  if (!ReadVarint(data_, pos_, blockSize_) || !ReadVarint(data_, pos_, miniblocks_) ||
      !ReadVarint(data_, pos_, total_) || !ReadVarint(data_, pos_, first)) {
    return false;
  }
  if (blockSize_ == 0 || miniblocks_ == 0 || miniblocks_ > 256 || blockSize_ % miniblocks_ != 0 ||
      blockSize_ > (1u << 20)) {
    return false;
  }
  perMini_ = blockSize_ / miniblocks_;
  // With a multiple of 8 values, a miniblock fills whole bytes at every width.
  if (perMini_ % 8 != 0) return false;
  last_ = (first >> 1) ^ (~(first & 1) + 1);
  firstPending_ = total_ > 0;
  read_ = 0;
  // Marks the block as used up, so the first delta calls nextBlock; a lone first value needs no
  // block.
  miniIndex_ = miniblocks_;
  miniLeft_ = 0;
  return true;
}

bool DeltaDecoder::nextBlock() {
  uint64_t z;
  if (!ReadVarint(data_, pos_, z)) return false;
  minDelta_ = (z >> 1) ^ (~(z & 1) + 1);
  if (data_.size() - pos_ < miniblocks_) return false;
  for (uint64_t i = 0; i < miniblocks_; ++i) {
    widths_[i] = static_cast<uint8_t>(data_[pos_ + i]);
    if (widths_[i] > 64) return false;
  }
  pos_ += miniblocks_;
  miniIndex_ = 0;
  return true;
}

bool DeltaDecoder::Decode(uint64_t* out, size_t n) {
  if (n > total_ - read_) return false;
  for (size_t i = 0; i < n; ++i) {
    if (firstPending_) {
      firstPending_ = false;
      out[i] = last_;
      ++read_;
      continue;
    }
    if (miniLeft_ == 0) {
      if (miniIndex_ >= miniblocks_ && !nextBlock()) return false;
      const int w = widths_[miniIndex_];
      const uint64_t bytes = perMini_ * w / 8;
      // pos_ passes the whole miniblock at once, padding included, so Offset() lies behind the
      // padding after the last value.
      miniStart_ = pos_;
      // The last miniblock is padded by well-behaved writers; tolerate one that is cut short
      // as long as the values actually read lie inside the data.
      pos_ += bytes > data_.size() - pos_ ? data_.size() - pos_ : bytes;
      mini_ = miniIndex_++;
      miniLeft_ = perMini_;
    }
    const int w = widths_[mini_];
    const uint64_t bit = (perMini_ - miniLeft_) * w;
    const std::string_view block = data_.substr(miniStart_, pos_ - miniStart_);
    if (bit + w > block.size() * 8) return false;
    // Sums wrap modulo 2^64, which makes negative deltas work: last_ 10, minDelta_ -2 and a packed
    // 1 give 9.
    last_ += minDelta_ + UnpackBits(block, bit, w);
    out[i] = last_;
    --miniLeft_;
    ++read_;
  }
  return true;
}

}  // namespace parquet
