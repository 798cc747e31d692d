#include "lib/parquet/reader.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "base/encoding.h"
#include "lib/parquet/column.h"
#include "lib/parquet/rows.h"

namespace parquet {
namespace {

// How many times its own size a file may expand to, beyond the first GiB.
constexpr size_t kExpansion = 32;

base::Error invalid(const char* what) { return base::Error(what, base::ErrorKind::kInvalid); }

// Allocation failures end here as a value: a file too large for this machine is not a bad file.
template <class Fn>
auto guarded(Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return base::Error(ErrOutOfMemory);
  } catch (const std::length_error&) {
    return base::Error(ErrOutOfMemory);
  }
}

// Sizes the output once, from what the first group's rows took, for the rows the file claims,
// within the budget: growing by doubling copies the output again and again and can leave twice
// its size resident. Only a hint: the claim is the file's, so a reservation that fails is
// dropped and the output grows as it goes.
void reserveFor(std::string& out, size_t start, size_t firstBytes, int64_t firstRows,
                int64_t allRows, size_t budget) {
  const double perRow = static_cast<double>(firstBytes) / static_cast<double>(firstRows);
  const double expected = perRow * static_cast<double>(allRows) * 1.05;
  try {
    out.reserve(start + static_cast<size_t>(std::min(expected, static_cast<double>(budget))));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

}  // namespace

base::Expected<File> File::Open(std::string_view bytes) {
  return guarded([&]() -> base::Expected<File> {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "PAR1" ||
        bytes.substr(bytes.size() - 4) != "PAR1") {
      return invalid("not a Parquet file (no PAR1 signature)");
    }
    const uint32_t len = base::ReadLE32(bytes.data() + bytes.size() - 8);
    if (len > bytes.size() - 12) return invalid("footer length beyond the file");
    File f;
    f.bytes_ = bytes;
    f.dataEnd_ = bytes.size() - 8 - len;
    TRY_ASSIGN(f.meta_, ParseFileMetaData(bytes.substr(f.dataEnd_, len)));
    return f;
  });
}

base::Expected<Schema> File::RowSchema() const {
  return guarded([&]() -> base::Expected<Schema> {
    TRY_ASSIGN(Schema s, BuildSchema(meta_.Schema));
    // Without a column nothing bounds the row count, and the rows would hold nothing.
    if (s.Leaves.empty() && meta_.NumRows != 0) return invalid("rows without columns");
    for (const RowGroup& g : meta_.RowGroups) {
      if (g.Columns.size() != s.Leaves.size()) {
        return invalid("row group with another number of columns than the schema");
      }
    }
    return s;
  });
}

base::Expected<void> File::AppendJSONLines(const base::Context& ctx, const Schema& schema,
                                           std::string& out) const {
  return guarded([&]() -> base::Expected<void> {
    // A few bytes of runs or dictionary indices can stand for any number of values, so what a
    // file expands to is bounded: generously for its size, and at least 1 GiB.
    const size_t budget = (size_t{1} << 30) + kExpansion * bytes_.size();
    std::vector<ColumnData> columns(schema.Leaves.size());
    const size_t start = out.size();
    bool sized = false;
    for (const RowGroup& g : meta_.RowGroups) {
      if (g.Columns.size() != schema.Leaves.size())
        return invalid("row group does not match the schema");
      if (g.NumRows < 0) return invalid("negative row count");
      if (columns.empty() && g.NumRows != 0) return invalid("rows without columns");
      // The budget is shared: by the output so far and by every column of the row group.
      size_t used = out.size();
      for (size_t i = 0; i < columns.size(); ++i) {
        columns[i] = ColumnData{};
        const size_t left = budget - std::min(budget, used);
        auto r =
            ReadColumn(ctx, bytes_, dataEnd_, g.Columns[i], schema.Leaves[i], left, columns[i]);
        if (!r) {
          if (r.error().Is(base::ErrorKind::kCancelled) ||
              r.error().Is(base::ErrorKind::kTimeout)) {
            return std::move(r).error();
          }
          return base::Wrapf(std::move(r).error(), "column {1}: {0}",
                             schema.Leaves[i].Element->Name);
        }
        used += columns[i].Values.Text.size() + 8 * columns[i].Entries;
      }
      // The decoded columns are held while the rows are written, so they leave the output less.
      const size_t held = used - out.size();
      const size_t before = out.size();
      TRY(AppendRows(ctx, schema, columns, g.NumRows, budget - std::min(budget, held), out));
      if (!sized && g.NumRows > 0) {
        sized = true;
        if (meta_.NumRows > g.NumRows) {
          reserveFor(out, start, out.size() - before, g.NumRows, meta_.NumRows, budget);
        }
      }
    }
    return {};
  });
}

}  // namespace parquet
