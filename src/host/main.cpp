#include <string>
#include <vector>

#include "host/tool.h"
#include "os/args.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = os::Arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program name
  return host::Main(args);
}
