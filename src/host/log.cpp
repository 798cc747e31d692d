#include "host/log.h"

#include <cstdio>
#include <mutex>

namespace host {
namespace {

// One lock for both streams: a line of standard output and one of standard error that share a
// terminal stay whole, and their order matches the order of the calls.
std::mutex& outputMutex() {
  static std::mutex mu;
  return mu;
}

void writeTo(std::FILE* stream, std::string_view text) {
  std::lock_guard lk(outputMutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void WriteStdout(std::string_view text) { writeTo(stdout, text); }
void WriteStderr(std::string_view text) { writeTo(stderr, text); }

}  // namespace host
