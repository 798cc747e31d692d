// The pages under docs/ quote the example programs whole, each code block right after a line
// that links its file. Every such block must equal the file as it stands, and every example
// program must be quoted, so a page cannot drift from the code that the build compiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = HV_SOURCE_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file that a line "[examples/x.cpp](../examples/x.cpp):" links, or "".
std::string linked(const std::string& line) {
  const size_t close = line.find("](");
  if (line.rfind("[examples/", 0) != 0 || close == std::string::npos) return "";
  const std::string file = line.substr(1, close - 1);
  return line == "[" + file + "](../" + file + "):" ? file : "";
}

// Example file (relative to the source root) to the blocks that quote it, from every page.
std::map<std::string, std::vector<std::string>> quotes() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& page : fs::directory_iterator(kRoot / "docs")) {
    if (page.path().extension() != ".md") continue;
    std::istringstream lines(slurp(page.path()));
    std::string line;
    while (std::getline(lines, line)) {
      const std::string file = linked(line);
      if (file.empty()) continue;
      std::string blank, fence;
      std::getline(lines, blank);
      std::getline(lines, fence);
      EXPECT_TRUE(blank.empty() && fence == "```cpp") << page.path() << ": " << file;
      std::string block;
      while (std::getline(lines, line) && line != "```") block += line + "\n";
      out[file].push_back(block);
    }
  }
  return out;
}

TEST(Examples, EveryProgramIsQuotedWholeAndAsItStands) {
  const auto quoted = quotes();
  std::set<std::string> programs;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "examples")) {
    if (e.path().extension() == ".cpp") {
      programs.insert(fs::relative(e.path(), kRoot).generic_string());
    }
  }
  ASSERT_FALSE(programs.empty());
  for (const std::string& program : programs) {
    EXPECT_TRUE(quoted.count(program) > 0) << program << " is quoted by no page";
  }
  for (const auto& [file, blocks] : quoted) {
    ASSERT_TRUE(programs.count(file) > 0) << "a page quotes " << file << ", which is not there";
    for (const std::string& block : blocks) EXPECT_EQ(block, slurp(kRoot / file)) << file;
  }
}

}  // namespace
