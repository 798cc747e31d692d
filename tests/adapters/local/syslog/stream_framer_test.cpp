/*
 * Feeds byte streams to the StreamFramer, which splits them into messages that either end with a
 * line feed or are announced by an octet count. Each framer keeps unfinished input between calls,
 * so the tests cut the streams at awkward places and compare the messages and the discard reports.
 * The last test covers the OversizeReporter, which limits how often such reports are written.
 */
#include "adapters/local/syslog/stream_framer.h"

#include <gtest/gtest.h>

#include <random>

namespace vrx_syslog {
namespace {

using namespace std::chrono_literals;

struct Out {
  std::vector<std::string> Messages;
  std::vector<std::string> Reports;
};

// Copies each message out of its view. The framer keeps its state, so a second call continues the
// same stream, but returns only what that call produced.
Out feedAll(StreamFramer& f, const std::vector<std::string>& chunks) {
  Out out;
  for (const std::string& c : chunks) {
    f.Feed(
        c, [&](std::string_view m) { out.Messages.emplace_back(m); },
        [&](const std::string& r) { out.Reports.push_back(r); });
  }
  return out;
}

// The count covers the whole of `msg`, including a line end: "<1>a\r\n" becomes "6 <1>a\r\n".
std::string octet(const std::string& msg) { return std::to_string(msg.size()) + " " + msg; }

TEST(StreamFramer, FramesBothFramings) {
  const std::string m37 = "<13>1 2024-01-01T00:00:00Z h app - -x";
  ASSERT_EQ(m37.size(), 37u);
  struct Case {
    const char* name;
    int64_t max;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    std::vector<std::string> reports;
  };
  // A count above 64 times the maximum is not taken as a header. 7000 exceeds 64 x 100 = 6400 and
  // stays text, but is below 64 x 200 = 12800, so there it announces a message that is too large
  // and gets skipped: 1 + 3000 + 3999 bytes over two reads. A line feed ends a line but leaves a
  // CR before it; an octet-counted message loses a closing CR LF pair.
  const std::vector<Case> cases = {
      {"octet count then more", 0, {"37 " + m37 + "<1>next\n"}, {m37, "<1>next"}, {}},
      {"header split across reads", 0, {"12", " <1>abcdefghi"}, {"<1>abcdefghi"}, {}},
      {"zero count is text", 0, {"0 <a>\n"}, {"0 <a>"}, {}},
      {"digits then letter is text", 0, {"12x\n"}, {"12x"}, {}},
      {"count without '<' is text", 0, {"12 x\n"}, {"12 x"}, {}},
      {"ten digits are text", 0, {"1234567890 <a>\n"}, {"1234567890 <a>"}, {}},
      {"newline keeps CR", 0, {"a\r\n"}, {"a\r"}, {}},
      {"bare line ends deliver nothing", 0, {"\r\n\n"}, {}, {}},
      {"octet drops CR LF", 0, {octet("<1>a\r\n")}, {"<1>a"}, {}},
      {"octet keeps lone CR", 0, {octet("<1>a\r")}, {"<1>a\r"}, {}},
      {"mixed framings", 0, {"<1>x\n" + octet("<2>y") + "<3>z\n"}, {"<1>x", "<2>y", "<3>z"}, {}},
      {"unterminated tail is held", 0, {"abc"}, {}, {}},
      {"large count is text under a small maximum", 100, {"7000 <a\n"}, {"7000 <a"}, {}},
      {"oversize octet message skipped across reads",
       200,
       {"7000 <" + std::string(3000, 'a'), std::string(3999, 'b'), "<1>after\n"},
       {"<1>after"},
       {"discarded an octet-counted message of 7000 bytes (max_message_size is 200 bytes)"}},
      {"line of max+1 with its line feed",
       10,
       {std::string(11, 'x') + "\n<1>ok\n"},
       {"<1>ok"},
       {"discarded a message of 11 bytes (max_message_size is 10 bytes)"}},
      {"line of exactly max is delivered",
       10,
       {std::string(10, 'y') + "\n"},
       {std::string(10, 'y')},
       {}},
      {"octet message of exactly max", 10, {octet("<1>4567890")}, {"<1>4567890"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFramer f(c.max);
    Out out = feedAll(f, c.chunks);
    EXPECT_EQ(out.Messages, c.want);
    EXPECT_EQ(out.Reports, c.reports);
  }
}

TEST(StreamFramer, MarksOctetCountingAndHoldsHalfHeaders) {
  StreamFramer f(0);
  EXPECT_FALSE(f.OctetCounted());
  Out out = feedAll(f, {"12"});
  EXPECT_TRUE(out.Messages.empty());
  // "12" may still turn into a count or into text, so it is held and the stream is not yet marked
  // as octet-counted.
  EXPECT_EQ(f.Buffered(), 2u);
  EXPECT_FALSE(f.OctetCounted());
  out = feedAll(f, {" <1>abcdefghi"});
  EXPECT_TRUE(f.OctetCounted());
  EXPECT_EQ(f.Buffered(), 0u);
}

TEST(StreamFramer, EndlessLineIsDiscardedUntilItsLineFeed) {
  const int64_t max = 100;
  StreamFramer f(max);
  // 3 x max without a line feed, in reads of 50: one report when the line outgrows the limit,
  // then "still discarding" each time the running count passes the limit.
  std::vector<std::string> chunks(6, std::string(50, 'z'));
  // The running count goes 50, 100, 150 and reports, then starts again with 50, 100, 150 and
  // reports a second time. The last 60 stay below the limit, and the line feed ends the
  // discarding, so "<1>next" comes through.
  chunks.push_back(std::string(60, 'z') + "\n<1>next\n");
  Out out = feedAll(f, chunks);
  EXPECT_EQ(out.Messages, std::vector<std::string>{"<1>next"});
  ASSERT_EQ(out.Reports.size(), 2u);
  EXPECT_EQ(out.Reports[0],
            "discarded a message of more than 100 bytes with no line terminator "
            "(max_message_size is 100 bytes)");
  // The first 150 bytes went with the first report; the count starts again from there.
  EXPECT_EQ(out.Reports[1],
            "still discarding: 150 more bytes with no line terminator (max_message_size is 100 "
            "bytes); the sender's framing may not be recognized");
  EXPECT_EQ(f.Buffered(), 0u);
}

TEST(StreamFramer, HugeOctetCountCostsOnlyThatMessage) {
  StreamFramer f(0);
  Out out = feedAll(f, {"999999999 <1>" + std::string(1000, 'q'), std::string(4000, 'q')});
  // 999,999,999 / 64 exceeds 1 MiB: not a header, so the bytes are text awaiting a line feed.
  EXPECT_TRUE(out.Reports.empty());
  EXPECT_LE(f.Buffered(), size_t{1} << 20);
  // The line feed closes the long text as one message of its own, so the next one is looked for at
  // the back.
  out = feedAll(f, {"\n<1>after\n"});
  EXPECT_EQ(out.Messages.back(), "<1>after");
}

TEST(StreamFramer, SameMessagesHoweverTheStreamIsCut) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 400; ++i) {
    std::string msg = "<13>msg " + std::to_string(i) + " " + std::string(rng() % 300, 'a' + i % 26);
    want.push_back(msg);
    stream += i % 2 ? octet(msg) : msg + "\n";
  }
  for (int round = 0; round < 20; ++round) {
    StreamFramer f(0);
    std::vector<std::string> chunks;
    for (size_t p = 0; p < stream.size();) {
      // The first ten rounds use pieces of 1 to 7 bytes, which cut through counts and headers; the
      // others use up to 2000 bytes, which can hold several messages.
      size_t n = 1 + rng() % (round < 10 ? 7 : 2000);
      chunks.push_back(stream.substr(p, n));
      p += n;
    }
    Out out = feedAll(f, chunks);
    ASSERT_EQ(out.Messages, want) << "round " << round;
  }
}

TEST(OversizeReporter, OneReportPerMinuteAndTheRestCounted) {
  std::vector<std::string> got;
  OversizeReporter r([&](const std::string& s) { got.push_back(s); });
  const base::Instant t0{std::chrono::hours(1)};
  // "first" is written at once. "second" comes 10 s later and is merely counted; "third" comes a
  // full minute after "first" and carries that count. "fourth" is counted again until Flush writes
  // it, and the second Flush has nothing left to say.
  r.Report("first", t0);
  r.Report("second", t0 + 10s);
  r.Report("third", t0 + 60s);
  r.Report("fourth", t0 + 61s);
  r.Flush();
  r.Flush();
  EXPECT_EQ(
      got, (std::vector<std::string>{"first", "third (and 1 other discards since the last report)",
                                     "1 other discards since the last report (max_message_size)"}));
}

}  // namespace
}  // namespace vrx_syslog
