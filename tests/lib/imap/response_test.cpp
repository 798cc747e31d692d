// The response parser over scripted server bytes, cut into pieces of every size, and the
// bounds that keep a hostile server from taking memory or stack.
#include <gtest/gtest.h>

#include "lib/imap/client.h"
#include "lib/imap/response.h"

namespace imap {
namespace {

// Serves `data` in pieces of at most `piece` bytes, then the end of the stream.
ByteSource pieces(std::string data, size_t piece) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), piece, pos](char* buf, size_t max) -> base::Expected<size_t> {
    if (*pos >= data.size()) return base::Error("end of test data", base::ErrorKind::kEOF);
    size_t n = std::min({piece, max, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

TEST(ResponseReader, ReadsEveryShapeWhateverTheCuts) {
  const std::string script =
      "* OK [CAPABILITY IMAP4rev1] ready\r\n"
      "+ go ahead\r\n"
      "* 3 EXISTS\r\n"
      "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"
      "* FLAGS (\\Answered \\Seen $Forwarded)\r\n"
      "* SEARCH 2 84 882\r\n"
      "* SEARCH\r\n"
      "* 12 FETCH (UID 34 FLAGS (\\Seen) RFC822.SIZE 5 INTERNALDATE \"17-Jul-1996 02:44:25 "
      "-0700\" BODY[HEADER.FIELDS (FROM TO)] {3}\r\na\r\n BODY[] {5}\r\nab)\"c ENVELOPE (NIL "
      "\"q\\\"uote\" ((\"n\" NIL \"u\" \"h\"))))\r\n"
      "A7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
  for (size_t piece : {1, 2, 7, 64 * 1024}) {
    SCOPED_TRACE(piece);
    ResponseReader r(pieces(script, piece));
    auto greeting = r.Next();
    ASSERT_TRUE(greeting) << greeting.error().Text();
    EXPECT_EQ(greeting->status, "OK");
    EXPECT_EQ(greeting->code, "CAPABILITY IMAP4rev1");
    EXPECT_EQ(greeting->text, "ready");
    auto cont = r.Next();
    EXPECT_EQ(cont->kind, Response::Kind::kContinuation);
    EXPECT_EQ(cont->text, "go ahead");
    auto exists = r.Next();
    EXPECT_TRUE(exists->hasNumber);
    EXPECT_EQ(exists->number, 3u);
    EXPECT_EQ(exists->name, "EXISTS");
    EXPECT_EQ(r.Next()->code, "UIDVALIDITY 3857529045");
    auto flags = r.Next();
    ASSERT_EQ(flags->values.size(), 1u);
    EXPECT_EQ(flags->values[0].list.size(), 3u);
    EXPECT_EQ(flags->values[0].list[0].text, "\\Answered");
    auto search = r.Next();
    EXPECT_EQ(search->name, "SEARCH");
    ASSERT_EQ(search->values.size(), 3u);
    EXPECT_EQ(search->values[2].number, 882u);
    EXPECT_TRUE(r.Next()->values.empty());
    auto fetch = r.Next();
    ASSERT_TRUE(fetch) << fetch.error().Text();
    auto m = ParseFetch(*fetch);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->SeqNum, 12u);
    EXPECT_EQ(m->Uid, 34u);
    EXPECT_EQ(m->Size, 5u);
    EXPECT_EQ(m->InternalDate, "17-Jul-1996 02:44:25 -0700");
    EXPECT_EQ(m->Sections.at(""), "ab)\"c");  // a literal's bytes are not parsed
    EXPECT_EQ(m->Sections.at("HEADER.FIELDS (FROM TO)"), "a\r\n");
    EXPECT_EQ(m->Envelope.list.at(1).text, "q\"uote");
    auto tagged = r.Next();
    EXPECT_EQ(tagged->kind, Response::Kind::kTagged);
    EXPECT_EQ(tagged->tag, "A7");
    EXPECT_EQ(tagged->status, "NO");
    EXPECT_EQ(tagged->code, "AUTHENTICATIONFAILED");
    EXPECT_TRUE(r.Next().error().Is(base::ErrorKind::kEOF));
  }
}

TEST(ResponseReader, RefusesWhatCannotBeTrusted) {
  ReaderLimits small;
  small.MaxLiteral = 100;
  small.MaxLine = 200;
  small.MaxDepth = 8;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"literal above the limit", "* 1 FETCH (BODY[] {101}\r\n" + std::string(101, 'x') + ")\r\n"},
      {"huge literal claim", "* 1 FETCH (BODY[] {99999999999999999999}\r\n"},
      {"literal cut short", "* 1 FETCH (BODY[] {50}\r\nonly this"},
      {"line above the limit", "* OK " + std::string(300, 'a') + "\r\n"},
      {"lists too deep", "* 1 FETCH " + std::string(20, '(') + std::string(20, ')') + "\r\n"},
      {"tagged without status", "A1 FETCH\r\n"},
      {"stray parenthesis", "* SEARCH 1 )\r\n"},
      {"quoted string cut by a line break", "* 1 FETCH (X \"ab\r\n"},
      {"unclosed section", "* 1 FETCH (BODY[TEXT \r\n"},
      {"unclosed response code", "* OK [UIDVALIDITY 3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseReader r(pieces(c.bytes, 3), small);
    auto got = r.Next();
    ASSERT_FALSE(got);
    // The position in the stream is lost: the reader keeps failing.
    EXPECT_FALSE(r.Next());
  }
}

TEST(ResponseReader, TakesWhatAnyMessageCanMakeAServerSay) {
  // A sender decides how deep a message's structure nests and how many parts it has; the
  // description of it must not break the connection.
  std::string parts;
  for (int i = 0; i < 30000; ++i) parts += "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
  const std::string deep =
      "* 1 FETCH (UID 5 BODYSTRUCTURE " + std::string(300, '(') + std::string(300, ')') + ")\r\n";
  const std::string wide = "* 2 FETCH (UID 6 BODYSTRUCTURE (" + parts + " \"mixed\"))\r\n";
  ResponseReader r(pieces(deep + wide, 64 * 1024));
  for (uint32_t uid : {5u, 6u}) {
    auto resp = r.Next();
    ASSERT_TRUE(resp) << resp.error().Text();
    auto m = ParseFetch(*resp);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Uid, uid);
  }
}

TEST(ParseFetch, RefusesItemsOfTheWrongShape) {
  const char* cases[] = {
      "* 1 FETCH (UID)\r\n",
      "* 1 FETCH (UID 0)\r\n",
      "* 1 FETCH (UID 4294967296)\r\n",
      "* 1 FETCH (UID abc)\r\n",
      "* 1 FETCH (BODY[] (1 2))\r\n",
      "* 1 FETCH UID 5\r\n",
      "* 1 FETCH (FLAGS \\Seen UID 3)\r\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    ResponseReader r(pieces(c, 100));
    auto resp = r.Next();
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_FALSE(ParseFetch(*resp));
  }
}

TEST(SeqSet, ParsesAndWrites) {
  auto s = SeqSet::Parse("5:*");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(), "5:*");
  EXPECT_EQ(SeqSet::Parse("1,3:4,*")->String(), "1,3:4,*");
  for (const char* bad : {"", "0:*", "a", "1:", "1,,2", "4294967296", "-1"}) {
    EXPECT_FALSE(SeqSet::Parse(bad)) << bad;
  }
  SeqSet built;
  for (uint32_t n : {1u, 2u, 3u, 7u, 9u, 10u}) built.AddNum(n);
  EXPECT_EQ(built.String(), "1:3,7,9:10");
}

TEST(EncodeMailboxName, UsesModifiedUTF7ForOtherThanASCII) {
  EXPECT_EQ(EncodeMailboxName("INBOX"), "INBOX");
  EXPECT_EQ(EncodeMailboxName("Entw&APw-rfe"), "Entw&APw-rfe");  // already encoded
  EXPECT_EQ(EncodeMailboxName("Entwürfe"), "Entw&APw-rfe");
  EXPECT_EQ(EncodeMailboxName("~peter/mail/台北/日本語"), "~peter/mail/&U,BTFw-/&ZeVnLIqe-");
  EXPECT_EQ(EncodeMailboxName("A&ü"), "A&-&APw-");
}

}  // namespace
}  // namespace imap
