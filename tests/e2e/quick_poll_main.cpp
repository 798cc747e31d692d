// The collector with its cloud configuration polled five times a second instead of once a
// minute, so that the end-to-end tests can reload it many times. Nothing else differs.
#include <chrono>
#include <string>
#include <vector>

#include "host/tool.h"
#include "os/args.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = os::Arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return host::Main(args, std::chrono::milliseconds(200));
}
