#include "support/utils/line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/utils/file_source.h"

namespace utils {
namespace {

// Hands out a fixed stream in reads of at most `step` bytes, then an optional error.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::string data, size_t step, std::optional<base::Error> failAtEnd = {})
      : data_(std::move(data)), step_(step), fail_(std::move(failAtEnd)) {}
  base::Expected<size_t> Read(char* buf, size_t n) override {
    if (closed_) return base::Error(base::ErrCancelled);
    if (pos_ == data_.size() && fail_) return *fail_;
    const size_t k = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    ++reads;
    return k;
  }
  void Close() override { closed_ = true; }
  int reads = 0;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<base::Error> fail_;
  bool closed_ = false;
};

std::vector<std::string> readAll(ByteSource& src, std::optional<base::Error>* err = nullptr) {
  std::atomic<bool> running{true};
  std::vector<std::string> lines;
  auto e = ReadLines(src, running, [&](std::string l) { lines.push_back(std::move(l)); });
  if (err) *err = e;
  return lines;
}

TEST(ReadLines, Lines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty lines are passed on", "a\n\nb\n", {"a", "", "b"}},
      {"carriage return stays; last line without line feed is kept", "a\r\nb", {"a\r", "b"}},
      {"empty input", "", {}},
      {"bytes unchanged", std::string("\0\xff\xc3(\n", 5), {std::string("\0\xff\xc3(", 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSource src(c.input, 3);
    EXPECT_EQ(readAll(src), c.want);
  }
}

TEST(ReadLines, LongLineIsAssembledAcrossReads) {
  std::string big(100 * 1024, 'q');
  ChunkSource src(big + "\nz\n", kLineReadSize);
  auto lines = readAll(src);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_GT(src.reads, 6);
}

// Past the limit a line is cut: its pieces come in order, nothing is dropped, and the cut is
// reported once however many lines are cut. A line of exactly the limit stays whole, even when
// a read ends just before its line feed.
TEST(ReadLines, LinesLongerThanTheLimitComeInPieces) {
  const std::string full(kMaxLineSize, 'a');
  ChunkSource src(full + "\n" + full + "bb\nc\n" + full + "dd", kLineReadSize);
  std::atomic<bool> running{true};
  std::vector<std::string> got;  // each piece as its size and its last byte
  int cuts = 0;
  auto err = ReadLines(
      src, running, [&](std::string l) { got.push_back(std::to_string(l.size()) + l.back()); },
      [&] { ++cuts; });
  EXPECT_FALSE(err.has_value());
  const std::string max = std::to_string(kMaxLineSize);
  EXPECT_EQ(got, (std::vector<std::string>{max + "a", max + "a", "2b", "1c", max + "a", "2d"}));
  EXPECT_EQ(cuts, 1);
}

TEST(ReadLines, ReadErrorIsReturnedAfterTheLinesBeforeIt) {
  ChunkSource src("one\ntw", 100, base::Error("disk gone", base::ErrorKind::kIO));
  std::optional<base::Error> err;
  EXPECT_EQ(readAll(src, &err), std::vector<std::string>{"one"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "disk gone");
}

TEST(ReadLines, AStopDropsTheUnfinishedLine) {
  ChunkSource src("one\nfragm", 100);
  std::atomic<bool> running{true};
  std::vector<std::string> lines;
  auto err = ReadLines(src, running, [&](std::string l) {
    lines.push_back(std::move(l));
    running = false;
    src.Close();
  });
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
}

TEST(ReadLineBatches, EachReadsLinesComeTogether) {
  // Reads of 5 bytes: "a\nb\nc", "c\n\nde", "e" and the end, which gives the last line.
  ChunkSource src("a\nb\ncc\n\ndee", 5);
  std::atomic<bool> running{true};
  std::vector<std::vector<std::string>> batches;
  auto err = ReadLineBatches(
      src, running, [&](std::vector<std::string>& lines) { batches.push_back(std::move(lines)); });
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a", "b"}, {"cc", ""}, {"dee"}}));
}

TEST(FileSource, ReadsAFileAndTellsAMissingOne) {
  const std::string path = ::testing::TempDir() + "file_source_test.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << "x\ny";
  }
  auto src = OpenFileSource(path);
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(readAll(**src), (std::vector<std::string>{"x", "y"}));
  src->reset();  // an open file is only marked for deletion on Windows
  std::remove(path.c_str());

  auto missing = OpenFileSource(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  EXPECT_NE(missing.error().Text().find(path), std::string::npos);
}

}  // namespace
}  // namespace utils
