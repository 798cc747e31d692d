/*
 * Feeds chunks to a tokenizer that cuts a byte stream into records at a delimiter and carries an
 * unfinished record over to the next Add. A record longer than MaxSize is dropped with an error
 * while its neighbours still come out, and Flush gives the unterminated rest.
 */
#include "support/utils/stream_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utils {
namespace {

using Tokens = std::vector<std::string>;

struct Step {
  std::string chunk;
  Tokens want;
  // Set for the Add in which the record outgrows the limit; further chunks of that same record are
  // skipped without another error.
  bool tooLarge = false;
};

struct Case {
  const char* name;
  // The delimiter does not count: with 4, "abcd" passes and "abcde" is too large.
  int64_t maxSize;
  std::vector<Step> steps;
  std::optional<std::string> tail;  // what Flush gives at the end
};

TEST(StreamTokenizer, Cases) {
  const std::vector<Case> cases = {
      {"empty record between delimiters", 0, {{"a\n\nb", {"a", ""}}, {"c\n", {"bc"}}}, {}},
      {"delimiter first", 0, {{"\nx\n", {"", "x"}}}, {}},
      {"record spans chunks", 0, {{"ab", {}}, {"cd", {}}, {"e\nf", {"abcde"}}}, "f"},
      {"exactly max size", 4, {{"abcd\n", {"abcd"}}}, {}},
      {"too large without delimiter", 4, {{"abcde", {}, true}}, {}},
      {"too large keeps the records before it", 4, {{"ab\nabcde", {"ab"}, true}}, {}},
      {"rest of the long record is skipped",
       4,
       {{"ab\nabcde", {"ab"}, true}, {"fgh", {}}, {"ij\nok\n", {"ok"}}},
       {}},
      {"long record inside one chunk",
       3,
       {{"x\nlonger\ny\nzz", {"x", "y"}, true}, {"z\n", {"zzz"}}},
       {}},
      {"long record grown across chunks", 3, {{"ab", {}}, {"cd\ne\n", {"e"}, true}}, {}},
      {"unterminated long tail is not flushed", 2, {{"ok\nabc", {"ok"}, true}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamTokenizer t;
    t.MaxSize = c.maxSize;
    t.ExpectedSize = 8;
    t.Token = '\n';
    for (const Step& s : c.steps) {
      auto r = t.Add(s.chunk);
      EXPECT_EQ(r.Tokens, s.want) << "chunk " << s.chunk;
      EXPECT_EQ(r.Err.has_value(), s.tooLarge) << "chunk " << s.chunk;
      if (r.Err) {
        EXPECT_TRUE(r.Err->Is(ErrTooLarge));
      }
    }
    EXPECT_EQ(t.Flush(), c.tail);
    // The first Flush took the rest, so a second one finds nothing.
    EXPECT_EQ(t.Flush(), std::nullopt);
  }
}

TEST(StreamTokenizer, BytesPassUnchanged) {
  StreamTokenizer t;
  // The explicit length keeps the bytes after the embedded zero, where a C string would end.
  std::string line("a\0b\xff\xfe\r", 6);
  // The whole stream is 307208 bytes and arrives in 19 chunks of at most 16377, so this record has
  // to be joined across all of them.
  std::string big(300 * 1024, 'x');
  std::string stream = line + "\n" + big + "\n";
  Tokens got;
  // Uneven chunks, as reads deliver them.
  for (size_t i = 0; i < stream.size(); i += 16384 - 7) {
    for (auto& tok : t.Add(std::string_view(stream).substr(i, 16384 - 7)).Tokens) {
      got.push_back(std::move(tok));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], line);
  EXPECT_EQ(got[1], big);
}

}  // namespace
}  // namespace utils
