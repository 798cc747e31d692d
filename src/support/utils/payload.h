// How a whole object (a stored object, a file) becomes the payload of one record: Parquet files
// become JSON lines (one object per row), other gzip objects travel as they are, marked
// compressed, and everything else is shipped unchanged. The name decides about gzip; the
// content is looked at only to recognise Parquet under other names.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/expected.h"

namespace utils {

// Output limit when a gzip-compressed Parquet object is decompressed.
inline constexpr size_t kMaxGunzipBytes = 1073741824;

struct BundleData {
  std::string Data;
  bool Compressed = false;  // Data is a gzip stream, shipped as a compressed bundle
};

// True when the lower-cased name ends with ".parquet", or when the bytes are at least 8 long and
// both begin and end with "PAR1".
bool IsParquetFile(std::string_view name, std::string_view bytes);

// The rows of a whole Parquet file as newline-separated JSON objects, members sorted by name,
// nothing for a file without rows. A cancelled context ends it with the context's cause; memory
// running out keeps ErrorKind::kOutOfMemory through the texts around it.
base::Expected<std::string> ParquetToJSONLines(const base::Context& ctx, std::string_view bytes);

// The payload for an object called `name`: "x.parquet.gz" is decompressed (at most
// kMaxGunzipBytes) and converted, any other ".gz" is returned as it is, marked compressed, a
// Parquet file is converted, and anything else is returned unchanged (moved, not copied).
// Errors of kind kOutOfMemory (memory, or a small file expanding beyond what one conversion may
// take), kUnsupported (a Parquet codec this build cannot read, such as LZO) and a cancelled
// context say nothing about the object: callers that drop objects they cannot read must keep
// these.
base::Expected<BundleData> PrepareBundleData(const base::Context& ctx, std::string_view name,
                                             std::string bytes);

}  // namespace utils
