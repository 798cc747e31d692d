// Event logs come from compromised machines. The input is one chunk's bytes: the fuzzer's
// data becomes the first chunk of a file behind a valid file header, so that the walker and
// the Binary XML decoder see whatever a crafted chunk holds. Every record must decode within
// its bounds or be reported, and what is handed out must write as JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.h"
#include "lib/evtx/walker.h"

namespace {

class Memory final : public evtx::ByteSource {
 public:
  explicit Memory(std::string d) : d_(std::move(d)) {}
  base::Expected<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    if (offset < 0 || static_cast<size_t>(offset) >= d_.size()) return size_t{0};
    const size_t k = std::min(n, d_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, d_.data() + offset, k);
    return k;
  }

 private:
  std::string d_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file(4096, '\0');
  std::memcpy(file.data(), "ElfFile\0", 8);
  file[36] = 2;  // version 3.2, chunks from 4096
  file[38] = 3;
  file[41] = 0x10;
  file.append(reinterpret_cast<const char*>(data), std::min<size_t>(size, 2 * evtx::kChunkSize));
  auto gen = evtx::EventGenerator::GenerateEvents(std::make_unique<Memory>(std::move(file)));
  if (!gen) return 0;
  while (auto item = (*gen)->Next()) {
    if (!item->Err) (void)base::WriteJSON(base::Value(std::move(item->Event)));
  }
  return 0;
}
