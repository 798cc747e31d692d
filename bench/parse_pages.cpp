// Parses vendor pages of JSON records with the reader the polling adapters use, and does nothing
// else with them: the baseline that bench/compare_formats.py sets beside a polling adapter that
// fetches the same pages over HTTPS and ships every record.
//
// Usage: parse_pages PAGE_FILE COUNT
// The page ({"data": [...], ...}) is read into memory once and parsed COUNT times; the number of
// records found in "data" is printed, so that the caller can check the work was done.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: parse_pages PAGE_FILE COUNT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string page = bytes.str();
  const long count = std::strtol(argv[2], nullptr, 10);
  if (!in || page.empty() || count <= 0) {
    std::cerr << "parse_pages: cannot read " << argv[1] << " or bad count\n";
    return 2;
  }
  unsigned long records = 0;
  for (long i = 0; i < count; ++i) {
    base::Expected<base::Value> doc = base::ParseJSON(page);
    const base::Value* data =
        doc && doc->is_object() ? doc->get_object().if_contains("data") : nullptr;
    if (data == nullptr || !data->is_array()) {
      std::cerr << "parse_pages: not a page of records\n";
      return 1;
    }
    records += data->get_array().size();
  }
  std::printf("%lu\n", records);
  return 0;
}
