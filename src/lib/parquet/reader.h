// Reads a whole Parquet file held in memory and writes its rows as JSON lines: one object per
// row, members in byte order of their names, each followed by a line feed. Decoding is column
// by column within each row group; docs/parquet.md tells the JSON form of every type.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/expected.h"
#include "lib/parquet/metadata.h"
#include "lib/parquet/schema.h"

namespace parquet {

// Memory ran out while reading: the file may be sound, so callers must not treat it as bad.
inline constexpr base::ErrorId ErrOutOfMemory{"out of memory", base::ErrorKind::kOutOfMemory};

class File {
 public:
  // Checks the signature and decodes the footer's metadata. The bytes must outlive the File.
  static base::Expected<File> Open(std::string_view bytes);

  const FileMetaData& Metadata() const { return meta_; }

  // Resolves the schema into the shapes the rows take.
  base::Expected<Schema> RowSchema() const;

  // Appends every row of every row group to out. A cancelled context stops it with the
  // context's own error, between pages or every 1024 rows.
  base::Expected<void> AppendJSONLines(const base::Context& ctx, const Schema& schema,
                                       std::string& out) const;

 private:
  std::string_view bytes_;
  size_t dataEnd_ = 0;  // where the footer begins
  FileMetaData meta_;
};

}  // namespace parquet
