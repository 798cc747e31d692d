// Assembles rows from decoded leaf columns: each row becomes one JSON object followed by a line
// feed, walking the schema tree and the columns' levels in step.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/parquet/column.h"
#include "lib/parquet/schema.h"

namespace parquet {

// Appends numRows rows to out. Columns that disagree with each other or with the row count
// fail with an error; nothing is read outside them.
base::Expected<void> AppendRows(const base::Context& ctx, const Schema& schema,
                                std::vector<ColumnData>& columns, int64_t numRows,
                                std::string& out);

}  // namespace parquet
