/*
 * Points two loggers at temporary streams and checks what they wrote, as plain text for the
 * leveled one and as parsed JSON for the GCP one. Capture owns its stream and closes it, so it is
 * declared before the logger that writes there and outlives it. The text is read once the logging
 * calls have returned.
 */
#include "lib/halvora/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace halvora {
namespace {

// A temporary stream and what was written to it.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* File() const { return f_; }
  std::string Text() const {
    // Written bytes may still sit in the stdio buffer, and a stream must be flushed or
    // repositioned between writing and reading.
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t start = 0;
    // start ends up just past the last line feed: for "a\nb\n" that is 4, the text's size, while
    // an unended tail as in "a\nb" leaves it at 2 and fails the check after the loop.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "output does not end in a line feed";
    return lines;
  }

 private:
  std::FILE* f_;
};

TEST(HVLoggerLeveled, WritesEventsAtOrAboveItsMinimum) {
  Capture out;
  HVLoggerLeveled logger(out.File(), HVLoggerLeveled::Level::kInfo);
  logger.Trace("t");
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"INFO i", "WARN w", "ERROR e"}));
}

TEST(HVLoggerLeveledDeathTest, FatalEndsTheProcessEvenWithoutOutput) {
  // The statement runs in a child process, so its exit does not end the test run.
  EXPECT_EXIT(HVLoggerLeveled().Fatal("bye"), testing::ExitedWithCode(1), "");
}

TEST(HVLoggerGCP, OneJSONLinePerMessageOnTheRightStream) {
  Capture out, err;
  HVLoggerGCP logger(out.File(), err.File());
  logger.Info("a<b");
  logger.Trace("t");
  logger.Debug("d");
  logger.Warn("w");
  logger.Error("e");
  // This Fatal has to return, unlike the leveled logger's, since the checks below run in the same
  // process.
  logger.Fatal("f");

  const std::vector<std::string> outLines = out.Lines();
  const std::vector<std::string> errLines = err.Lines();
  ASSERT_EQ(outLines.size(), 4u);
  ASSERT_EQ(errLines.size(), 2u);
  EXPECT_NE(outLines[0].find(R"("message":"a\u003cb")"), std::string::npos) << outLines[0];
  // A search from position 0 can match only at the start, which also fixes the order of the first
  // fields.
  EXPECT_EQ(outLines[0].rfind(R"({"message":"a\u003cb","timestamp":{"seconds":)", 0), 0u);

  std::vector<std::string> severities;
  std::string instance;
  for (const auto* lines : {&outLines, &errLines}) {
    for (const std::string& line : *lines) {
      auto v = base::ParseJSON(line);
      ASSERT_TRUE(v) << line;
      const base::Object& o = v->get_object();
      severities.emplace_back(o.at("severity").get_string());
      const std::string id(o.at("instance_id").get_string());
      EXPECT_EQ(id.size(), 36u);
      if (instance.empty()) instance = id;
      EXPECT_EQ(id, instance) << "every line of one logger carries one instance id";
      EXPECT_LT(o.at("timestamp").get_object().at("nanos").to_number<int64_t>(), 1000000000);
      EXPECT_FALSE(o.contains("ext_data"));
    }
  }
  EXPECT_EQ(severities,
            (std::vector<std::string>{"INFO", "DEFAULT", "DEBUG", "WARNING", "ERROR", "CRITICAL"}));

  Capture other;
  HVLoggerGCP second(other.File(), other.File());
  second.Info("x");
  EXPECT_EQ(other.Text().find(instance), std::string::npos);
}

TEST(HVLoggerGCP, LinesOfConcurrentCallersNeverInterleave) {
  Capture out;
  HVLoggerGCP logger(out.File(), out.File());
  const std::string payload(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) logger.Info(payload);
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = out.Lines();
  // 8 threads with 50 messages each give 400 lines; a torn line would change the count or fail to
  // parse.
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) ASSERT_TRUE(base::ParseJSON(line)) << line.substr(0, 80);
}

}  // namespace
}  // namespace halvora
