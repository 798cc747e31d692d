#include "base/compress.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <optional>
#include <vector>

namespace base {

// Measured (bench/compress_bench.cpp): below about 4 KiB a zlib stream that is reset between
// frames is some 20% faster than libdeflate, whose fixed cost per call dominates there; from
// 4 KiB on libdeflate is faster and compresses better. Both write the same format at the
// default level.
constexpr size_t kOnePassFrom = 4096;

struct GzipCompressor::State {
  z_stream z{};
  libdeflate_compressor* big = nullptr;  // made when the first large frame comes

  State() {
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  }
  ~State() {
    deflateEnd(&z);
    if (big != nullptr) libdeflate_free_compressor(big);
  }
};

GzipCompressor::GzipCompressor() = default;
GzipCompressor::~GzipCompressor() = default;

void GzipCompressor::Compress(std::string_view data, std::string& out) {
  if (state_ == nullptr) state_ = std::make_unique<State>();
  State& s = *state_;
  if (data.size() >= kOnePassFrom) {
    if (s.big == nullptr) s.big = libdeflate_alloc_compressor(6);
    out.resize(libdeflate_gzip_compress_bound(s.big, data.size()));
    const size_t n =
        libdeflate_gzip_compress(s.big, data.data(), data.size(), out.data(), out.size());
    out.resize(n);  // never 0: the bound always suffices
    return;
  }
  deflateReset(&s.z);
  out.resize(deflateBound(&s.z, data.size()));
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.z.avail_in = static_cast<uInt>(data.size());
  s.z.next_out = reinterpret_cast<Bytef*>(out.data());
  s.z.avail_out = static_cast<uInt>(out.size());
  deflate(&s.z, Z_FINISH);  // Z_STREAM_END: the bound always suffices
  out.resize(out.size() - s.z.avail_out);
}

std::string GzipCompress(std::string_view data) {
  GzipCompressor c;
  std::string out;
  c.Compress(data, out);
  return out;
}

struct GzipReader::State {
  Source source;
  z_stream z{};
  std::vector<unsigned char> in = std::vector<unsigned char>(64 * 1024);
  bool sourceEnded = false;
  bool memberEnded = false;  // between members: the next byte must start a new header
  bool started = false;      // any input seen at all
  bool done = false;
  std::optional<Error> failure;

  State() { inflateInit2(&z, 16 + MAX_WBITS); }
  ~State() { inflateEnd(&z); }

  Error fail(Error e) {
    failure = e;
    return e;
  }

  // Refills the input when it is empty; false at the end of the source.
  Expected<bool> fill() {
    if (z.avail_in > 0) return true;
    if (sourceEnded) return false;
    TRY_ASSIGN(const size_t n, source(reinterpret_cast<char*>(in.data()), in.size()));
    if (n == 0) {
      sourceEnded = true;
      return false;
    }
    started = true;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    return true;
  }
};

GzipReader::GzipReader(Source source) : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
}
GzipReader::~GzipReader() = default;

Expected<size_t> GzipReader::Read(char* buf, size_t n) {
  State& s = *state_;
  if (s.failure) return *s.failure;
  if (s.done || n == 0) return size_t{0};
  s.z.next_out = reinterpret_cast<unsigned char*>(buf);
  s.z.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
  while (s.z.next_out == reinterpret_cast<unsigned char*>(buf)) {
    auto more = s.fill();
    if (!more) return s.fail(std::move(more).error());
    if (!*more) {
      if (s.memberEnded) {
        s.done = true;
        return size_t{0};
      }
      if (!s.started) return s.fail(Error("EOF", ErrorKind::kEOF));
      return s.fail(Error("unexpected EOF", ErrorKind::kEOF));
    }
    if (s.memberEnded) {
      // Another member follows; anything else after a member is damage, not padding.
      if (s.z.next_in[0] != 0x1f) return s.fail(Error("gzip: invalid header", ErrorKind::kInvalid));
      inflateReset(&s.z);
      s.memberEnded = false;
    }
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
    } else if (rc == Z_DATA_ERROR) {
      const std::string msg = s.z.msg != nullptr ? s.z.msg : "corrupt data";
      if (msg == "incorrect data check" || msg == "incorrect length check") {
        return s.fail(Error("gzip: invalid checksum", ErrorKind::kInvalid));
      }
      if (msg == "incorrect header check" || msg == "unknown compression method") {
        return s.fail(Error("gzip: invalid header", ErrorKind::kInvalid));
      }
      return s.fail(Error("flate: corrupt input: " + msg, ErrorKind::kInvalid));
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return s.fail(Error(fmt::format("gzip: inflate failed ({})", rc), ErrorKind::kIO));
    }
    if (s.z.avail_out == 0) break;
  }
  return static_cast<size_t>(s.z.next_out - reinterpret_cast<unsigned char*>(buf));
}

Expected<std::string> GzipDecompress(std::string_view data, size_t limit) {
  GzipReader reader([data](char* buf, size_t n) mutable -> Expected<size_t> {
    const size_t take = std::min(n, data.size());
    std::copy_n(data.data(), take, buf);
    data.remove_prefix(take);
    return take;
  });
  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    const size_t at = out.size();
    // Reading one byte past the limit tells "exactly the limit" from "more".
    const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    const size_t room = std::min(kChunk, cap - at);
    out.resize(at + room);
    TRY_ASSIGN(const size_t n, reader.Read(out.data() + at, room));
    out.resize(at + n);
    if (n == 0) return out;
    if (out.size() > limit) {
      return Wrap(Error(ErrDecompressedTooLarge),
                  fmt::format("decompressed size exceeds {} bytes", limit));
    }
  }
}

}  // namespace base
