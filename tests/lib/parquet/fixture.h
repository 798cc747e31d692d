// Reading test files whole, and converting bytes to JSON lines in one call.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "lib/parquet/reader.h"

namespace parquet::testing {

// Binary mode keeps line-ending bytes as they are on Windows. A file that can't be opened gives an
// empty string, not an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string Fixture(const std::string& name) {
  return ReadFile(std::string(PARQUET_FIXTURES) + "/" + name);
}

inline base::Expected<std::string> ToJSONLines(std::string_view bytes,
                                               const base::Context& ctx = base::Context()) {
  TRY_ASSIGN(const File f, File::Open(bytes));
  TRY_ASSIGN(const Schema s, f.RowSchema());
  // Rows written before a failure are dropped with out; the caller gets only the error.
  std::string out;
  TRY(f.AppendJSONLines(ctx, s, out));
  return out;
}

}  // namespace parquet::testing
