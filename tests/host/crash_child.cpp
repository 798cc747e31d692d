// A process that prepares crash reporting in the folder it is given and then fails on a worker
// thread, the way a fault or an uncaught exception ends the collector.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/crash_report.h"

namespace {

// Not null, which the undefined-behaviour checker would report itself, but just as unmapped.
[[gnu::noinline]] void faultHere() {
  volatile int* nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{64});
  *nowhere = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  host::CrashSetup s = host::SetupCrashReporting(argv[1], "child", "HEADER\n");
  if (s.Err) return 3;
  const std::string how = argv[2];
  std::thread worker([&how] {
    if (how == "fault") faultHere();
    if (how == "throw") throw std::runtime_error("worker gave up");
  });
  worker.join();
  return 0;
}
