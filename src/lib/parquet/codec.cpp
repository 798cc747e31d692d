/*
 * Turns one compressed page into exactly the number of bytes its header states, or fails.
 * Decompress picks the decoder by codec. The Snappy, raw LZ4 and Hadoop decoders need their whole
 * output buffer up front, so they first test the stated size against the input's length with
 * plausible; the gzip, Brotli, Zstandard and LZ4 frame decoders start from firstChunk and double
 * the buffer up to the stated size. Nothing is kept between calls. After an error `out` may hold
 * partial output, so its content counts only on success.
 */
#include "lib/parquet/codec.h"

#include <brotli/decode.h>
#include <lz4.h>
#include <lz4frame.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace parquet {
namespace {

base::Error corrupt(const char* codec) {
  return base::Errorf("corrupt {} page", codec).WithKind(base::ErrorKind::kInvalid);
}

base::Error sizeMismatch(const char* codec) {
  return base::Errorf("{} page does not match its stated size", codec)
      .WithKind(base::ErrorKind::kInvalid);
}

// Snappy and LZ4 blocks can expand at most this much (a copy of 64 or 255 bytes per few bytes of
// input); a larger stated size is a lie that must not become an allocation.
bool plausible(size_t in, size_t size, size_t ratio) { return size / ratio <= in + 64; }

// Buffers for streamed codecs start near the input's size and double as output arrives.
size_t firstChunk(size_t in, size_t size) { return std::min(size, std::max<size_t>(in * 4, 4096)); }

base::Expected<void> snappy(std::string_view in, size_t size, std::string& out) {
  size_t n = 0;
  if (snappy_uncompressed_length(in.data(), in.size(), &n) != SNAPPY_OK) return corrupt("snappy");
  if (n != size) return sizeMismatch("snappy");
  // With a ratio of 32, 100 bytes of input may state at most 5279 bytes: 5279 / 32 gives 164,
  // which is 100 + 64, while 5280 gives 165 and is refused.
  if (!plausible(in.size(), size, 32)) return corrupt("snappy");
  out.resize(n);
  // `n` goes in as the room in `out` and comes back as the bytes written, hence the second
  // comparison with `size`.
  if (snappy_uncompress(in.data(), in.size(), out.data(), &n) != SNAPPY_OK || n != size) {
    return corrupt("snappy");
  }
  return {};
}

base::Expected<void> gzip(std::string_view in, size_t size, std::string& out) {
  z_stream z{};
  // 15 + 32: a gzip or zlib header, told apart by the stream itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return base::Error("gzip: cannot initialise");
  // Releases zlib's state on each return below, errors included.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // zlib counts input in a uInt, so a longer page is refused rather than decoded in part.
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  if (in.size() > UINT32_MAX) return corrupt("gzip");
  out.resize(firstChunk(in.size(), size));
  size_t produced = 0;
  for (;;) {
    // With 1000 bytes of input and a size of 10000 the buffer goes from 4096 to 8192 to 10000.
    if (produced == out.size() && out.size() < size) out.resize(std::min(size, out.size() * 2));
    // Once the stated size is reached, one spare byte tells whether the stream holds more.
    unsigned char probe;
    // After the growth step above, a full buffer means that `size` bytes are out. inflate must
    // still run, as the stream's end and checksum may be unread.
    const bool full = produced == out.size();
    z.next_out = full ? &probe : reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = full ? 1 : static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
    const uInt before = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = before - z.avail_out;
    if (full && got > 0) return sizeMismatch("gzip");
    if (!full) produced += got;
    if (rc == Z_STREAM_END) {
      // Concatenated members are one stream to us.
      if (z.avail_in == 0) break;
      // The reset leaves next_in and avail_in alone, so the next member is read from where this
      // one ended and its output lands at `produced`.
      if (inflateReset(&z) != Z_OK) return corrupt("gzip");
      continue;
    }
    // Without progress inflate returns Z_BUF_ERROR, not Z_OK, so exhausted input cannot keep the
    // loop spinning.
    if (rc == Z_OK) continue;
    return corrupt("gzip");  // a damaged stream, or one cut short
  }
  if (produced != size) return sizeMismatch("gzip");
  out.resize(produced);
  return {};
}

base::Expected<void> brotli(std::string_view in, size_t size, std::string& out) {
  const std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return base::Error("brotli: cannot initialise");
  const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  out.resize(firstChunk(in.size(), size));
  size_t produced = 0;
  for (;;) {
    // Recomputed on each pass, because resize may have moved the buffer.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + produced);
    size_t avail_out = out.size() - produced;
    const size_t before = avail_out;
    const BrotliDecoderResult rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in,
                                                                 &avail_out, &next_out, nullptr);
    produced += before - avail_out;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      if (out.size() == size) return sizeMismatch("brotli");
      out.resize(std::min(size, out.size() * 2));
      continue;
    }
    // The decoder was given the whole input, so a request for more means the page was cut short.
    return corrupt("brotli");
  }
  if (produced != size) return sizeMismatch("brotli");
  out.resize(produced);
  return {};
}

base::Expected<void> zstd(std::string_view in, size_t size, std::string& out) {
  const std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> st(ZSTD_createDStream(),
                                                                    ZSTD_freeDStream);
  if (!st) return base::Error("zstd: cannot initialise");
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  out.resize(firstChunk(in.size(), size));
  size_t produced = 0;
  for (;;) {
    // `ob` starts at `produced`, so ob.pos counts from the start of `out`, not from this call.
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const size_t rc = ZSTD_decompressStream(st.get(), &ob, &ib);
    produced = ob.pos;
    if (ZSTD_isError(rc)) return corrupt("zstd");
    if (rc == 0 && ib.pos == ib.size) break;  // every frame complete
    if (ob.pos == ob.size) {
      if (out.size() == size) {
        // The output is full; any further byte would exceed the stated size.
        if (rc == 0 && ib.pos < ib.size) continue;  // another frame follows: it must be empty
        char probe;
        ZSTD_outBuffer pb{&probe, 1, 0};
        // The frame may still have a last block or checksum to read although its output is
        // complete. The spare byte lets the decoder go on, and anything written to it proves the
        // page too long.
        const size_t r2 = ZSTD_decompressStream(st.get(), &pb, &ib);
        if (ZSTD_isError(r2) || pb.pos > 0) return sizeMismatch("zstd");
        if (r2 == 0 && ib.pos == ib.size) break;
        if (ib.pos == ib.size) return corrupt("zstd");
        continue;
      }
      out.resize(std::min(size, out.size() * 2));
      continue;
    }
    if (ib.pos == ib.size) return corrupt("zstd");  // input ended inside a frame
  }
  if (produced != size) return sizeMismatch("zstd");
  out.resize(produced);
  return {};
}

base::Expected<void> lz4Block(std::string_view in, size_t size, std::string& out) {
  // LZ4 takes lengths as int, so both must fit before the casts below.
  if (!plausible(in.size(), size, 255) || in.size() > INT32_MAX || size > INT32_MAX) {
    return corrupt("lz4");
  }
  out.resize(size);
  const int n = LZ4_decompress_safe(in.data(), out.data(), static_cast<int>(in.size()),
                                    static_cast<int>(size));
  if (n < 0 || static_cast<size_t>(n) != size) return corrupt("lz4");
  return {};
}

uint32_t readBE32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Hadoop's framing: blocks, each preceded by its big-endian decompressed and compressed sizes.
bool lz4Hadoop(std::string_view in, size_t size, std::string& out) {
  // Failure here is a plain false, not an error: it only means the layout does not fit, and
  // lz4Legacy tries another.
  if (!plausible(in.size(), size, 255)) return false;
  out.resize(size);
  size_t produced = 0;
  while (!in.empty()) {
    if (in.size() < 8) return false;
    const uint32_t raw = readBE32(in.data()), packed = readBE32(in.data() + 4);
    in.remove_prefix(8);
    // `produced` never exceeds `size`, so the subtraction cannot wrap, and the test keeps each
    // block inside `out`.
    if (packed > in.size() || raw > size - produced || packed > INT32_MAX || raw > INT32_MAX) {
      return false;
    }
    const int n = LZ4_decompress_safe(in.data(), out.data() + produced, static_cast<int>(packed),
                                      static_cast<int>(raw));
    if (n < 0 || static_cast<uint32_t>(n) != raw) return false;
    produced += raw;
    in.remove_prefix(packed);
  }
  return produced == size;
}

base::Expected<void> lz4Frame(std::string_view in, size_t size, std::string& out) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return base::Error("lz4: cannot initialise");
  }
  const std::unique_ptr<LZ4F_dctx, size_t (*)(LZ4F_dctx*)> st(raw, LZ4F_freeDecompressionContext);
  out.resize(firstChunk(in.size(), size));
  size_t produced = 0;
  for (;;) {
    // `dst` and `src` go in as the room and input available and come back as the bytes written and
    // read.
    size_t dst = out.size() - produced, src = in.size();
    const size_t rc =
        LZ4F_decompress(st.get(), out.data() + produced, &dst, in.data(), &src, nullptr);
    if (LZ4F_isError(rc)) return corrupt("lz4");
    produced += dst;
    in.remove_prefix(src);
    if (rc == 0 && in.empty()) break;
    // A full buffer is a reason to grow. If the decoder stopped with room left, missing input or a
    // call without progress means a damaged frame.
    if (produced == out.size()) {
      if (out.size() == size) return sizeMismatch("lz4");
      out.resize(std::min(size, out.size() * 2));
    } else if (in.empty() || (src == 0 && dst == 0)) {
      return corrupt("lz4");
    }
  }
  if (produced != size) return sizeMismatch("lz4");
  out.resize(produced);
  return {};
}

// The deprecated LZ4 codec was written three ways; the content tells which.
base::Expected<void> lz4Legacy(std::string_view in, size_t size, std::string& out) {
  // These are the frame format's magic bytes in file order. Hadoop's framing is tried next because
  // its sizes must add up, while a raw block has no header to check; whatever a failed try left in
  // `out` is overwritten.
  if (in.size() >= 4 && readBE32(in.data()) == 0x04224D18) return lz4Frame(in, size, out);
  if (lz4Hadoop(in, size, out)) return {};
  return lz4Block(in, size, out);
}

}  // namespace

// `in` must not point into `out`, which is resized while `in` is still being read.
base::Expected<void> Decompress(Codec codec, std::string_view in, size_t size, std::string& out) {
  // Writers leave an empty page empty whatever their codec.
  if (size == 0 && in.empty()) {
    // Handled before the switch because zero bytes are not a valid Snappy or gzip stream.
    out.clear();
    return {};
  }
  switch (codec) {
    case Codec::kUncompressed:
      if (in.size() != size) return sizeMismatch("uncompressed");
      out.assign(in);
      return {};
    case Codec::kSnappy:
      return snappy(in, size, out);
    case Codec::kGzip:
      return gzip(in, size, out);
    case Codec::kBrotli:
      return brotli(in, size, out);
    case Codec::kZstd:
      return zstd(in, size, out);
    case Codec::kLZ4Raw:
      return lz4Block(in, size, out);
    case Codec::kLZ4:
      return lz4Legacy(in, size, out);
    case Codec::kLZO:
      // Leaves the switch for the unsupported error below, as a value outside the enum does.
      break;
  }
  return base::Errorf("unsupported compression codec {}", static_cast<int>(codec))
      .WithKind(base::ErrorKind::kUnsupported);
}

}  // namespace parquet
