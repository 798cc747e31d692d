// The syslog framer over hostile streams: it must not crash, must hold no more than one
// message and a header, and must frame the same messages however the stream is cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/local/syslog/stream_framer.h"

namespace {

std::vector<std::string> frame(std::string_view stream, int64_t max, uint32_t seed, bool cut) {
  vrx_syslog::StreamFramer f(max);
  std::vector<std::string> out;
  auto onMessage = [&](std::string_view m) {
    if (m.empty() || static_cast<int64_t>(m.size()) > max) std::abort();
    out.emplace_back(m);
  };
  auto onOversize = [](const std::string&) {};
  size_t p = 0;
  while (p < stream.size()) {
    size_t n = stream.size() - p;
    if (cut) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (seed >> 16) % 64);
    }
    f.Feed(stream.substr(p, n), onMessage, onOversize);
    // An unfinished message, at most a header and the limit, is all a connection keeps.
    if (static_cast<int64_t>(f.Buffered()) > max + 10) std::abort();
    p += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t max = 1 + data[0] % 128;
  const uint32_t seed = data[1] | (static_cast<uint32_t>(data[2]) << 8);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (frame(stream, max, seed, false) != frame(stream, max, seed, true)) std::abort();
  return 0;
}
