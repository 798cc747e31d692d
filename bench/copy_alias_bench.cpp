// One TLS record's copy of plain text (16 KiB), as the websocket's session makes it into its
// write buffer, with the destination at several distances after the source, counted modulo
// 4 KiB. On some processors the C library's copy of this size is many times slower when the
// destination lies just after the source; the connection steers its plain text away from it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kCopy = 16 * 1024;

void Copy(benchmark::State& state) {
  const auto distance = static_cast<size_t>(state.range(0));
  constexpr size_t kSpace = 8 * kCopy;
  auto free = [](char* p) { std::free(p); };
  std::unique_ptr<char, decltype(free)> src(static_cast<char*>(std::aligned_alloc(4096, kSpace)),
                                            free);
  std::unique_ptr<char, decltype(free)> dst(static_cast<char*>(std::aligned_alloc(4096, kSpace)),
                                            free);
  std::memset(src.get(), 'a', kSpace);
  std::memset(dst.get(), 'b', kSpace);
  for (auto _ : state) {
    std::memcpy(dst.get() + distance, src.get(), kCopy);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopy));
}
// 0 and 2048 are far from aliasing; 8 is where a page-aligned batch met the session's buffer.
BENCHMARK(Copy)->Arg(0)->Arg(8)->Arg(24)->Arg(64)->Arg(2048);

}  // namespace
