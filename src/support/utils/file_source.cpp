#include "support/utils/file_source.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/context.h"

namespace utils {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::ifstream in) : in_(std::move(in)) {}

  // Reads of a file never wait for long, so Close only has to stop the next one.
  base::Expected<size_t> Read(char* buf, size_t n) override {
    if (closed_.load()) return base::Error(base::ErrCancelled);
    in_.read(buf, static_cast<std::streamsize>(n));
    const auto got = static_cast<size_t>(in_.gcount());
    if (in_.bad())
      return base::Error("read: " + std::string(std::strerror(errno)), base::ErrorKind::kIO);
    if (got == 0 && !in_.eof()) return base::Error("read failed", base::ErrorKind::kIO);
    return got;
  }

  void Close() override { closed_.store(true); }

 private:
  std::ifstream in_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Expected<std::unique_ptr<ByteSource>> OpenFileSource(const std::string& path) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in.is_open()) {
    const int err = errno;
    return base::Error(fmt::format("open {}: {}", path, err ? std::strerror(err) : "cannot open"),
                       err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kIO);
  }
  return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(std::move(in)));
}

}  // namespace utils
