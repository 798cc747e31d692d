// Reads one column chunk: its pages are decompressed and decoded, the levels kept, and every
// defined value written once as JSON text, so that rows are later assembled by copying. A
// dictionary's entries are written once and copied for each index that names them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/parquet/metadata.h"
#include "lib/parquet/schema.h"

namespace parquet {

// JSON texts of values, back to back; value i ends at Ends[i].
struct Fragments {
  std::string Text;
  std::vector<size_t> Ends;
  size_t Size() const { return Ends.size(); }
  std::string_view At(size_t i) const {
    const size_t b = i == 0 ? 0 : Ends[i - 1];
    return std::string_view(Text).substr(b, Ends[i] - b);
  }
  void Clear() {
    Text.clear();
    Ends.clear();
  }
};

struct ColumnData {
  std::vector<uint16_t> Def, Rep;  // empty when the column's maximum level is 0
  size_t Entries = 0;              // level entries (values and nulls)
  Fragments Values;                // the defined values only
};

// Reads the chunk of `leaf` described by meta from the file's bytes, whose data pages end at
// dataEnd (where the footer begins).
base::Expected<void> ReadColumn(const base::Context& ctx, std::string_view file, size_t dataEnd,
                                const ColumnMeta& meta, const Leaf& leaf, ColumnData& out);

}  // namespace parquet
