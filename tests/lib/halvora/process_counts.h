// What a test counts to show that nothing was left behind: the process's threads and open
// sockets, where the system shows them (0 elsewhere), and a real-time poll for what another
// thread brings about.
#pragma once

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

namespace halvora::testing {

inline size_t Threads() {
  std::error_code ec;
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                    std::filesystem::directory_iterator()));
}

inline size_t Descriptors() {
  std::error_code ec;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec),
                                           std::filesystem::directory_iterator()));
}

inline size_t Sockets() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// True once pred holds, polling for up to ten seconds.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace halvora::testing
