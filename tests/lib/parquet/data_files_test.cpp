// The reader against the shared corpus of Parquet files written by many writers (found through
// ADAPTER_TEST_DATA), against its expected CSV values, and against DuckDB where it is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/json.h"
#include "lib/parquet/fixture.h"

namespace parquet {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ToJSONLines;

// One file expands past 2 GB: too much for a test.
const std::set<std::string> kSkipped = {
    "large_string_map.brotli.parquet",
};
// Damaged on purpose; they must fail or produce rows without crashing, nothing more.
const std::set<std::string> kDamaged = {
    "nation.dict-malformed.parquet",
    "datapage_v1-corrupt-checksum.parquet",
    "rle-dict-uncompressed-corrupt-checksum.parquet",
};

// Gives the corpus's parquet directory, or nullopt when the variable is unset or there is no data
// directory below it. Callers skip their test on nullopt, so a machine without the corpus still
// passes.
std::optional<fs::path> corpus() {
  const char* root = std::getenv("ADAPTER_TEST_DATA");
  if (root == nullptr) return std::nullopt;
  fs::path p = fs::path(root) / "parquet";
  if (!fs::exists(p / "data")) return std::nullopt;
  return p;
}

// Looks at one directory without descending into it. Directory order is unspecified, so the paths
// are sorted to make runs and their failure output repeatable.
std::vector<fs::path> files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".parquet") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Parses each line as its own JSON value. A line that doesn't parse records a test failure and is
// left out, so the result can be shorter than the input. EXPECT is used because gtest's ASSERT
// macros only work in functions that return void.
std::vector<base::Value> rows(const std::string& lines) {
  std::vector<base::Value> out;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    auto v = base::ParseJSON(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

TEST(DataFiles, EveryFileConverts) {
  const auto root = corpus();
  if (!root) GTEST_SKIP() << "ADAPTER_TEST_DATA holds no parquet/data";
  for (const fs::path& p : files(*root / "data")) {
    const std::string name = p.filename().string();
    if (kSkipped.count(name) || kDamaged.count(name)) continue;
    auto out = ToJSONLines(ReadFile(p.string()));
    // EXPECT and not ASSERT, so one file that fails does not hide the results of those after it.
    EXPECT_TRUE(out) << name << ": " << out.error().Text();
    if (out) (void)rows(*out);  // every line is one JSON object
  }
}

TEST(DataFiles, DamagedFilesNeverCrash) {
  const auto root = corpus();
  if (!root) GTEST_SKIP() << "ADAPTER_TEST_DATA holds no parquet/bad_data";
  std::vector<fs::path> all = files(*root / "bad_data");
  // These lie in data, among the good files, where the other tests pass over them by name.
  for (const std::string& n : kDamaged) all.push_back(*root / "data" / n);
  for (const fs::path& p : all) (void)ToJSONLines(ReadFile(p.string()));
}

// One CSV line: cells separated by commas, quoted cells with "" for a quote. An unquoted empty
// cell is a null (nullopt).
std::vector<std::optional<std::string>> csvCells(std::string_view line) {
  // For example, 1,,"a""b" gives three cells: 1, a null and a"b. A quoted empty cell gives an
  // empty string, which is not the same as a null.
  std::vector<std::optional<std::string>> cells;
  size_t i = 0;
  for (;;) {
    if (i < line.size() && line[i] == '"') {
      std::string cell;
      for (++i; i < line.size(); ++i) {
        if (line[i] == '"') {
          // A doubled quote stands for one quote, and the extra step skips its second half. A
          // single quote closes the cell and leaves i on the comma or at the end of the line.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            cell += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          cell += line[i];
        }
      }
      cells.emplace_back(std::move(cell));
    } else {
      // find gives npos for the last cell, and min turns that into the end of the line.
      const size_t end = std::min(line.find(',', i), line.size());
      if (end == i) {
        cells.emplace_back(std::nullopt);
      } else {
        cells.emplace_back(std::string(line.substr(i, end - i)));
      }
      i = end;
    }
    // The check comes before the comma is skipped, so a line ending in a comma goes round once
    // more and yields a last null cell: "a," gives two cells.
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return cells;
}

// The delta-encoded files come with their values as CSV: a header of column names, then rows
// with empty cells for nulls.
TEST(DataFiles, DeltaEncodingsMatchTheirCSV) {
  const auto root = corpus();
  if (!root) GTEST_SKIP() << "ADAPTER_TEST_DATA holds no parquet/data";
  for (const char* base : {"delta_binary_packed", "delta_byte_array",
                           "delta_encoding_optional_column", "delta_encoding_required_column"}) {
    SCOPED_TRACE(base);
    auto out = ToJSONLines(ReadFile((*root / "data" / (std::string(base) + ".parquet")).string()));
    ASSERT_TRUE(out) << out.error().Text();
    const std::vector<base::Value> got = rows(*out);
    std::ifstream csv(*root / "data" / (std::string(base) + "_expect.csv"));
    std::string line;
    std::getline(csv, line);
    auto names = csvCells(line);
    for (auto& n : names) {  // one of the CSV headers has a stray blank before a name
      while (!n->empty() && n->front() == ' ') n->erase(0, 1);
    }
    size_t r = 0;
    for (; std::getline(csv, line); ++r) {
      // Must come before got[r] is read. It catches a CSV with more rows than the output, and the
      // count after the loop catches the opposite.
      ASSERT_LT(r, got.size());
      const base::Object& row = got[r].as_object();
      const auto cells = csvCells(line);
      ASSERT_EQ(cells.size(), names.size()) << "row " << r;
      for (size_t k = 0; k < names.size(); ++k) {
        const base::Value* v = row.if_contains(*names[k]);
        // One file's columns carry a colon after the name its CSV gives them.
        if (v == nullptr) v = row.if_contains(*names[k] + ":");
        ASSERT_NE(v, nullptr) << *names[k];
        // An empty cell demands a JSON null, so a missing value that came out as 0 or "" would
        // fail here.
        if (!cells[k]) {
          EXPECT_TRUE(v->is_null()) << "row " << r << " " << *names[k];
        } else if (v->is_string()) {
          // Strings are compared unescaped, as the CSV holds them. Other values are compared as
          // JSON text, so a number must be spelled the same way in both.
          EXPECT_EQ(v->as_string(), *cells[k]) << "row " << r << " " << *names[k];
        } else {
          EXPECT_EQ(base::WriteJSON(*v), *cells[k]) << "row " << r << " " << *names[k];
        }
      }
    }
    EXPECT_EQ(r, got.size());
  }
}

// Each value is stored twice, once plainly and once split into byte streams.
TEST(DataFiles, ByteStreamSplitMatchesPlainCopies) {
  const auto root = corpus();
  if (!root) GTEST_SKIP() << "ADAPTER_TEST_DATA holds no parquet/data";
  auto out =
      ToJSONLines(ReadFile((*root / "data" / "byte_stream_split_extended.gzip.parquet").string()));
  ASSERT_TRUE(out) << out.error().Text();
  int pairs = 0;
  for (const base::Value& row : rows(*out)) {
    for (const auto& [key, value] : row.as_object()) {
      const std::string k(key);
      // The partner's name comes from swapping the ending: x_plain is checked against
      // x_byte_stream_split. Keys without _plain are passed over, as they are either partners or
      // not part of a pair.
      const size_t at = k.rfind("_plain");
      if (at == std::string::npos) continue;
      const std::string split = k.substr(0, at) + "_byte_stream_split";
      ASSERT_TRUE(row.as_object().contains(split)) << split;
      // Comparing the written JSON keeps the check the same for whatever type the pair has.
      EXPECT_EQ(base::WriteJSON(row.as_object().at(split)), base::WriteJSON(value)) << k;
      ++pairs;
    }
  }
  // Without this the test would pass with nothing compared if no column name matched.
  EXPECT_GT(pairs, 0);
}

#ifndef _WIN32
// Looks under XDG_CACHE_HOME if it is set, else under .cache in HOME. With neither, root is empty,
// and that is tested first because the path would otherwise be taken relative to the working
// directory.
std::optional<fs::path> duckdbModules() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path root = cache ? fs::path(cache) : home ? fs::path(home) / ".cache" : fs::path();
  fs::path modules = root / "halvora-adapter" / "npm" / "node_modules";
  if (root.empty() || !fs::exists(modules / "@duckdb" / "node-api")) return std::nullopt;
  return modules;
}

// Makes one shell word of s. Nothing is special inside single quotes except the quote itself, so
// that one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(DataFiles, ValuesMatchDuckDB) {
  const auto root = corpus();
  if (!root) GTEST_SKIP() << "ADAPTER_TEST_DATA holds no parquet/data";
  const auto modules = duckdbModules();
  if (!modules) GTEST_SKIP() << "DuckDB for Node.js is not installed (scripts/duckdb-node)";
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("parquet_duckdb_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // NODE_PATH is set for this one command, so node finds the DuckDB module outside its usual
  // places. The script's first argument is the output directory, and the loop below appends the
  // input files after it.
  std::string cmd = "NODE_PATH=" + quoted(modules->string()) + " node " +
                    quoted(PARQUET_COMPARE_SCRIPT) + " " + quoted(dir.string());
  std::vector<fs::path> inputs = files(*root / "data");
  for (const fs::path& fx : {fs::path(PARQUET_FIXTURES) / "shapes.parquet",
                             fs::path(PARQUET_FIXTURES) / "two_groups.parquet"}) {
    inputs.push_back(fx);
  }
  for (const fs::path& p : inputs) {
    const std::string name = p.filename().string();
    if (kSkipped.count(name) || kDamaged.count(name)) continue;
    auto out = ToJSONLines(ReadFile(p.string()));
    ASSERT_TRUE(out) << name << ": " << out.error().Text();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the script starts.
    std::ofstream(dir / (name + ".jsonl"), std::ios::binary) << *out;
    cmd += " " + quoted(p.string());
  }
  const std::string log = (dir / "compare.log").string();
  const int rc = std::system((cmd + " >" + quoted(log) + " 2>&1").c_str());
  // The log lies inside dir, so it has to be read before the directory is removed.
  const std::string report = ReadFile(log);
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << report;
}
#endif

}  // namespace
}  // namespace parquet
