#include <string>
#include <vector>

#include "host/tool.h"

int main(int argc, char** argv) {
  return host::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
