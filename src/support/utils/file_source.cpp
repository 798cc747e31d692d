#include "support/utils/file_source.h"

#include <atomic>

#include "base/context.h"
#include "os/files.h"

namespace utils {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(os::File file) : file_(std::move(file)) {}

  // Reads of a file never wait for long, so Close only has to stop the next one; the file
  // itself is closed with the source.
  base::Expected<size_t> Read(char* buf, size_t n) override {
    if (closed_.load()) return base::Error(base::ErrCancelled);
    return file_.Read(buf, n);
  }

  void Close() override { closed_.store(true); }

 private:
  os::File file_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Expected<std::unique_ptr<ByteSource>> OpenFileSource(const std::string& path) {
  TRY_ASSIGN(os::File file, os::File::Open(path));
  return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(std::move(file)));
}

}  // namespace utils
