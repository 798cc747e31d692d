// gzip of whole data frames at the default level, on record-like text: our compressor against
// each of the two libraries used alone (libdeflate in one pass, and a zlib stream reset
// between frames).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <string>

#include "base/compress.h"

namespace {

// Records are appended until the text reaches the wanted size, and the tail is then cut off, so
// the last record may end in mid-line. The numbers vary with i to keep records alike but not
// equal: record 1 has the time suffix 37, host web-1, item 7919 and 13ms.
std::string Frame(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) {
    s += "{\"ts\":17672256" + std::to_string(i * 37 % 1000) + ",\"host\":\"web-" +
         std::to_string(i % 7) + "\",\"msg\":\"GET /api/v1/items/" + std::to_string(i * 7919) +
         " 200 " + std::to_string(i * 13 % 900) + "ms\"}\n";
  }
  s.resize(size);
  return s;
}

template <class F>
void Run(benchmark::State& state, F compress) {
  // The frame is built before the timed loop, and out keeps its capacity from one iteration to the
  // next.
  const std::string frame = Frame(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    compress(frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  // Compressed over plain size, taken from the last iteration: 256 bytes out of 1024 give 0.25, so
  // lower is better.
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(frame.size());
}

void Ours(benchmark::State& state) {
  base::GzipCompressor c;
  Run(state, [&](const std::string& in, std::string& out) { c.Compress(in, out); });
}

void Libdeflate(benchmark::State& state) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Run(state, [&](const std::string& in, std::string& out) {
    // The buffer is first grown to the worst case, because libdeflate returns 0 when the output
    // does not fit, then cut to the length written.
    out.resize(libdeflate_gzip_compress_bound(c, in.size()));
    out.resize(libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size()));
  });
  libdeflate_free_compressor(c);
}

void ZlibStream(benchmark::State& state) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Run(state, [&](const std::string& in, std::string& out) {
    deflateReset(&z);
    out.resize(deflateBound(&z, in.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // With deflateBound's space available, one Z_FINISH call completes the frame; avail_out is
    // then the unused tail.
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
  });
  deflateEnd(&z);
}

}  // namespace

BENCHMARK(Ours)->Arg(256)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(Libdeflate)->Arg(256)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(ZlibStream)->Arg(256)->Arg(1024)->Arg(4096)->Arg(65536);
