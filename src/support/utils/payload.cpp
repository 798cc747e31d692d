#include "support/utils/payload.h"

#include <new>
#include <stdexcept>

#include "base/compress.h"
#include "base/strings.h"
#include "lib/parquet/reader.h"

namespace utils {
namespace {

base::Error cancelled(const base::Context& ctx) { return *ctx.Err(); }

// Decompresses every member of a gzip stream, reading at most limit + 1 bytes of output; the
// context is looked at before each read of the input and of the output.
base::Expected<std::string> gunzip(const base::Context& ctx, std::string_view in, size_t limit) {
  size_t offset = 0;
  base::GzipReader reader([&](char* buf, size_t n) -> base::Expected<size_t> {
    if (ctx.Done()) return cancelled(ctx);
    const size_t m = std::min(n, in.size() - offset);
    std::copy_n(in.data() + offset, m, buf);
    offset += m;
    return m;
  });
  std::string out;
  constexpr size_t kStep = 1 << 20;
  try {
    for (;;) {
      if (ctx.Done()) return cancelled(ctx);
      const size_t room = std::min(kStep, limit + 1 - out.size());
      const size_t at = out.size();
      out.resize(at + room);
      TRY_ASSIGN(const size_t n, reader.Read(out.data() + at, room));
      out.resize(at + n);
      if (n == 0) break;
      if (out.size() > limit) {
        return base::Wrap(base::Error(base::ErrDecompressedTooLarge),
                          fmt::format("decompressed size exceeds {} bytes", limit));
      }
    }
  } catch (const std::bad_alloc&) {
    return base::Error(parquet::ErrOutOfMemory);
  }
  return out;
}

bool isCancellation(const base::Context& ctx, const base::Error& e) {
  return ctx.Done() && (e.Is(base::ErrorKind::kCancelled) || e.Is(base::ErrorKind::kTimeout));
}

// The JSON lines of a Parquet payload. Cancellation passes unchanged; exhausted memory keeps its
// kind through the wrapping, which names the object.
base::Expected<BundleData> convert(const base::Context& ctx, std::string_view name,
                                   std::string_view bytes) {
  auto lines = ParquetToJSONLines(ctx, bytes);
  if (!lines) {
    if (isCancellation(ctx, lines.error())) return std::move(lines).error();
    return base::Wrapf(std::move(lines).error(), "parquet decode {1}: {0}", name);
  }
  return BundleData{std::move(*lines), false};
}

}  // namespace

bool IsParquetFile(std::string_view name, std::string_view bytes) {
  if (base::ToLower(name).ends_with(".parquet")) return true;
  return bytes.size() >= 8 && bytes.substr(0, 4) == "PAR1" &&
         bytes.substr(bytes.size() - 4) == "PAR1";
}

base::Expected<std::string> ParquetToJSONLines(const base::Context& ctx, std::string_view bytes) {
  if (ctx.Done()) return cancelled(ctx);
  auto file = parquet::File::Open(bytes);
  if (!file) return base::Wrapf(std::move(file).error(), "parquet.NewReader: {}");
  auto schema = file->RowSchema();
  if (!schema) return base::Wrapf(std::move(schema).error(), "parquet.NewArrowReader: {}");
  std::string out;
  auto read = file->AppendJSONLines(ctx, *schema, out);
  if (!read) {
    if (isCancellation(ctx, read.error())) return std::move(read).error();
    return base::Wrapf(std::move(read).error(), "parquet.read: {}");
  }
  return out;
}

base::Expected<BundleData> PrepareBundleData(const base::Context& ctx, std::string_view name,
                                             std::string bytes) {
  if (ctx.Done()) return cancelled(ctx);
  const std::string lowered = base::ToLower(name);
  if (lowered.ends_with(".gz")) {
    if (!std::string_view(lowered).substr(0, lowered.size() - 3).ends_with(".parquet")) {
      return BundleData{std::move(bytes), true};
    }
    auto raw = gunzip(ctx, bytes, kMaxGunzipBytes);
    if (!raw) {
      if (isCancellation(ctx, raw.error())) return std::move(raw).error();
      return base::Wrapf(std::move(raw).error(), "gunzip {1}: {0}", name);
    }
    bytes = std::string();  // the compressed copy is no longer needed
    return convert(ctx, name, *raw);
  }
  if (IsParquetFile(name, bytes)) return convert(ctx, name, bytes);
  return BundleData{std::move(bytes), false};
}

}  // namespace utils
