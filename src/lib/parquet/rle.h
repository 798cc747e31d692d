// The bit-level encodings of Parquet: the run-length / bit-packed hybrid (levels, dictionary
// indices, booleans), the deprecated most-significant-bit-first packing of old level data, and
// the delta encoding of integers. Decoders stop with false when the data ends early; they never
// read past it and never size anything by a count the data states.
#pragma once

#include <cstdint>
#include <string_view>

namespace parquet {

// Reads the least-significant-bit-first packed value of `width` bits (at most 64) that starts at
// bit `bit` of data; the caller has checked that its bits lie inside data.
uint64_t UnpackBits(std::string_view data, uint64_t bit, int width);

class HybridDecoder {
 public:
  HybridDecoder(std::string_view data, int bitWidth);
  // Writes the next n values to out; false when the data ends first.
  template <class T>
  bool Decode(T* out, size_t n);

 private:
  bool nextRun();

  std::string_view data_;
  size_t pos_ = 0;
  int width_;
  uint64_t rleLeft_ = 0, rleValue_ = 0;
  uint64_t packedLeft_ = 0, packedBit_ = 0;  // values left in the run, and the next one's bit
  std::string_view packed_;
};

// Old level data: values packed from the most significant bit of each byte on.
bool DecodeBitPackedMSB(std::string_view data, int bitWidth, uint16_t* out, size_t n);

class DeltaDecoder {
 public:
  // Reads the header; false when it is malformed.
  bool Init(std::string_view data);
  // The number of values the header announces (not trusted for sizes).
  uint64_t Total() const { return total_; }
  // The next n values, each as the low bits of a 64-bit integer; false when the data ends first
  // or more values are asked for than announced.
  bool Decode(uint64_t* out, size_t n);
  // Bytes used so far: after every value is read, where data that follows the encoding begins.
  size_t Offset() const { return pos_; }

 private:
  bool nextBlock();

  std::string_view data_;
  size_t pos_ = 0;
  uint64_t blockSize_ = 0, miniblocks_ = 0, perMini_ = 0, total_ = 0, read_ = 0;
  uint64_t last_ = 0, minDelta_ = 0;
  bool firstPending_ = true;
  uint8_t widths_[256] = {};
  uint64_t mini_ = 0, miniLeft_ = 0;  // the current miniblock and the values left in it
  size_t miniStart_ = 0;
  uint64_t miniIndex_ = 0;
};

bool ReadVarint(std::string_view data, size_t& pos, uint64_t& v);

}  // namespace parquet
