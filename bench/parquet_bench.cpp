// Parquet to JSON lines on one thread: our reader against DuckDB, side by side, each reading a
// file and writing newline-delimited JSON to a file. DuckDB's library is loaded at run time from
// the folder scripts/duckdb-node installs into (or DUCKDB_LIBRARY); without it only our side
// runs, on the test fixture. DuckDB also writes the input: 200,000 log-like rows.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "lib/parquet/reader.h"

namespace {

namespace fs = std::filesystem;

// The few calls of DuckDB's C interface that the benchmark needs.
struct DuckDB {
  using Open = int (*)(const char*, void**);
  using Connect = int (*)(void*, void**);
  using Query = int (*)(void*, const char*, void*);
  using DestroyResult = void (*)(void*);
  // These stay null until Load has looked up the symbols. Handles are passed as plain pointers and
  // a return of 0 means success, so DuckDB's header is not needed.
  Open open = nullptr;
  Connect connect = nullptr;
  Query query = nullptr;
  DestroyResult destroy = nullptr;
  void* db = nullptr;
  void* conn = nullptr;

  // The first call does the work and the static keeps its outcome, a failure included, so later
  // calls neither load again nor retry. The library and the connection stay open until the process
  // ends.
  static DuckDB* Load() {
    static DuckDB* loaded = []() -> DuckDB* {
      std::string path;
      if (const char* p = std::getenv("DUCKDB_LIBRARY")) {
        path = p;
      } else {
        // XDG_CACHE_HOME wins over HOME: with only HOME=/home/u set, the search starts in
        // /home/u/.cache. With neither, the path is relative to the working directory.
        const char* cache = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        const fs::path root = cache  ? fs::path(cache)
                              : home ? fs::path(home) / ".cache"
                                     : fs::path();
        path =
            (root / "halvora-adapter/npm/node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so")
                .string();
      }
      // RTLD_NOW resolves the library's functions here, so an unusable library fails at loading
      // and not in the middle of a run. RTLD_LOCAL keeps its symbols from serving other libraries.
      void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) return nullptr;
      auto* d = new DuckDB;
      d->open = reinterpret_cast<Open>(dlsym(h, "duckdb_open"));
      d->connect = reinterpret_cast<Connect>(dlsym(h, "duckdb_connect"));
      d->query = reinterpret_cast<Query>(dlsym(h, "duckdb_query"));
      d->destroy = reinterpret_cast<DestroyResult>(dlsym(h, "duckdb_destroy_result"));
      // The order matters: the pointers are checked before the first is called, and Run needs the
      // connection. A null path opens an in-memory database. One thread matches our reader, which
      // also runs on one.
      if (!d->open || !d->connect || !d->query || !d->destroy || d->open(nullptr, &d->db) != 0 ||
          d->connect(d->db, &d->conn) != 0 || !d->Run("SET threads = 1")) {
        return nullptr;
      }
      return d;
    }();
    return loaded;
  }

  bool Run(const std::string& sql) {
    alignas(16) unsigned char result[256] = {};  // duckdb_result is 48 bytes
    const bool ok = query(conn, sql.c_str(), result) == 0;
    // The result is destroyed after a failed query too, since DuckDB stores the error message in
    // it.
    destroy(result);
    return ok;
  }
};

// The process id in the name keeps concurrent runs apart.
fs::path workDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("parquet_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The input file: written by DuckDB when it is there, else the reader's test fixture.
fs::path input() {
  // Made once, so both benchmarks read the same file and writing it is not repeated.
  static const fs::path file = [] {
    DuckDB* d = DuckDB::Load();
    if (d == nullptr) return fs::path(HV_PARQUET_FIXTURE);
    const fs::path f = workDir() / "logs.parquet";
    // The columns mix types, nulls and lists. Row 3, for example, is 111 ms after the start, with
    // host web-3, status 500, a null user_name and the tags tag3 and zone-0.
    d->Run(
        "COPY (SELECT TIMESTAMP '2026-01-01' + INTERVAL (i * 37) MILLISECOND AS ts, "
        "'web-' || (i % 12) AS host, (200 + (i % 5) * 100)::INTEGER AS status, "
        "i * 7919 % 100000 AS bytes, (i % 1000) / 7.0 AS latency_ms, "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE 'user' || (i % 977) END AS user_name, "
        "'GET /api/v1/items/' || (i * 31) || ' from 10.0.' || (i % 256) || '.' || (i % 199) "
        "AS message, ['tag' || (i % 4), 'zone-' || (i % 3)] AS tags "
        "FROM range(200000) t(i)) TO '" +
        f.string() + "' (FORMAT parquet, COMPRESSION snappy)");
    return f;
  }();
  return file;
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Reading the input and writing the output are inside the timed loop, because DuckDB's COPY does
// both as well.
void Ours(benchmark::State& state) {
  const fs::path in = input(), out = workDir() / "ours.json";
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string data = readAll(in);
    auto file = parquet::File::Open(data);
    // A failed open passes its error on as the schema's, so the one test below covers both steps
    // and file is not used after a failure.
    auto schema = file ? file->RowSchema() : base::Expected<parquet::Schema>(file.error());
    std::string lines;
    if (!schema || !file->AppendJSONLines(base::Context(), *schema, lines)) {
      state.SkipWithError("conversion failed");
      return;
    }
    // The temporary stream is flushed and closed at the end of this statement, within the measured
    // time.
    std::ofstream(out, std::ios::binary) << lines;
    bytes = lines.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void DuckDBOneThread(benchmark::State& state) {
  DuckDB* d = DuckDB::Load();
  if (d == nullptr) {
    state.SkipWithError("DuckDB's library is not installed (scripts/duckdb-node)");
    return;
  }
  const fs::path in = input(), out = workDir() / "duckdb.json";
  const std::string sql = "COPY (SELECT * FROM read_parquet('" + in.string() + "')) TO '" +
                          out.string() + "' (FORMAT json)";
  for (auto _ : state) {
    if (!d->Run(sql)) {
      state.SkipWithError("DuckDB failed");
      return;
    }
  }
  // The rate counts bytes of JSON written, as in Ours, and not the size of the Parquet input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(out)));
}

BENCHMARK(Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(DuckDBOneThread)->Unit(benchmark::kMillisecond);

}  // namespace
