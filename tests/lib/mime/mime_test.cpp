// The MIME reader on messages as senders write them, broken ones included.
#include <gtest/gtest.h>

#include "lib/mime/header.h"
#include "lib/mime/reader.h"

namespace mime {
namespace {

// Collects parts until the reader reports an error or the end. Parts read before an error are
// still returned, so a caller can check both; without err the error is dropped and the list just
// looks shorter.
std::vector<Part> readAll(std::string_view msg, std::optional<base::Error>* err = nullptr) {
  std::vector<Part> parts;
  auto r = Reader::Open(msg);
  EXPECT_TRUE(r) << r.error().Text();
  // EXPECT_TRUE does not leave the function, so this return keeps the loop from using a reader
  // that was never opened.
  if (!r) return parts;
  while (true) {
    auto p = r->NextPart();
    if (!p) {
      if (err != nullptr) *err = p.error();
      break;
    }
    // NextPart answers on two levels: a failed result is an error, while a good result holding
    // nothing is the regular end of the message.
    if (!*p) break;
    parts.push_back(std::move(**p));
  }
  return parts;
}

TEST(Header, UnfoldsAndGroupsFields) {
  auto h = Header::Parse(
      "Subject: one\r\n two\r\n\tthree\r\nreceived: a\r\nReceived: b\r\nX-Empty:\r\n");
  ASSERT_TRUE(h);
  // Unfolding removes only the line break. The blank or tab that starts the continued line stays,
  // hence the tab before "three".
  EXPECT_EQ(h->Get("subject"), "one two\tthree");
  auto fields = h->Fields();
  // Both spellings of the name land under one key, with the values in message order. A field
  // without a value still counts as one empty string.
  EXPECT_EQ(fields["Received"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fields["X-Empty"], std::vector<std::string>{""});
  // A folded line needs a field before it to continue, so it cannot come first.
  EXPECT_FALSE(Header::Parse(" starts folded\r\n"));
  EXPECT_FALSE(Header::Parse("Subject: x\r\nno colon here\r\n"));
}

TEST(ParseMediaType, ReadsParametersOfEveryForm) {
  // Type and parameter names come back in lower case, while values keep theirs. In the mixed
  // continuation only the piece marked with a trailing star is percent-decoded: %E2%82%AC gives
  // the three bytes of the euro sign, then ".txt" is appended as it stands. An extended filename*
  // wins over a plain filename, and a malformed parameter is skipped without losing the boundary
  // after it.
  struct Case {
    const char* value;
    const char* type;
    const char* param;
    const char* want;
  } cases[] = {
      {"Text/Plain; Charset=\"UTF-8\"", "text/plain", "charset", "UTF-8"},
      {"attachment; filename=\"a \\\"b\\\".pdf\"", "attachment", "filename", "a \"b\".pdf"},
      {"attachment; filename=plain.txt ; size=3", "attachment", "filename", "plain.txt"},
      // RFC 2231: charset and percent escapes, continuations, both together.
      {"attachment; filename*=iso-8859-1'de'Gr%FC%DFe.txt", "attachment", "filename",
       "Gr\xc3\xbc\xc3\x9f"
       "e.txt"},
      {"attachment; filename*0=\"long\"; filename*1=\"name.pdf\"", "attachment", "filename",
       "longname.pdf"},
      {"attachment; filename*0*=UTF-8''%E2%82%AC; filename*1=\".txt\"", "attachment", "filename",
       "\xe2\x82\xac.txt"},
      {"attachment; filename=old.txt; filename*=UTF-8''new.txt", "attachment", "filename",
       "new.txt"},
      {"multipart/mixed; junk; boundary=\"b1\"", "multipart/mixed", "boundary", "b1"},
      {"multipart/mixed; =junk; boundary=\"b2\"", "multipart/mixed", "boundary", "b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto mt = ParseMediaType(c.value);
    ASSERT_TRUE(mt);
    EXPECT_EQ(mt->Type, c.type);
    EXPECT_EQ(mt->Params[c.param], c.want);
  }
  EXPECT_FALSE(ParseMediaType(" ; charset=x"));
}

TEST(DecodeWords, DecodesKnownCharsetsAndKeepsTheRest) {
  // In the q form an underscore stands for a space, and the Latin-1 byte E9 becomes the two UTF-8
  // bytes C3 A9.
  EXPECT_EQ(DecodeWords("=?UTF-8?B?w6Rw?= and =?iso-8859-1?q?caf=E9_au_lait?="),
            "\xc3\xa4p and caf\xc3\xa9 au lait");
  EXPECT_EQ(DecodeWords("=?utf-8?q?a?= =?utf-8?q?b?="), "ab");  // space between words goes
  // A word in a charset the decoder does not handle stays encoded, so no text is lost.
  EXPECT_EQ(DecodeWords("=?koi8-r?B?8NLJ?= x"), "=?koi8-r?B?8NLJ?= x");
  EXPECT_EQ(DecodeWords("=?broken"), "=?broken");
}

TEST(TransferDecoding, IsLenientWithMailInTheWild) {
  EXPECT_EQ(DecodeBase64("SGVs\r\nbG8g\r\nd29y bGQ=\r\n"), "Hello world");
  // Four rules in one input: "=" at a line end joins the lines, blanks before a line break go,
  // "=ZZ" is no hex pair and stays, and E9 remains a raw byte because this step converts no
  // charset.
  EXPECT_EQ(DecodeQuotedPrintable("caf=E9 soft=\r\nbreak  \r\nbad =ZZ end"),
            "caf\xe9 softbreak\r\nbad =ZZ end");
}

TEST(Reader, WalksNestedMultipartsToTheirLeaves) {
  const std::string msg =
      "From: a@example.com\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "preamble\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: text/plain\r\n\r\nplain text\r\n"
      "--inner\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<p>caf=C3=A9</p>\r\n"
      "--inner--\r\n"
      "--outer\r\n"
      "Content-Type: application/pdf; name=\"Report.PDF\"\r\n"
      "Content-Disposition: attachment; filename=\"Report.PDF\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n"
      "JVBERi0xLjQK\r\nAAEC/w==\r\n"
      "--outer--\r\n"
      "epilogue\r\n";
  std::optional<base::Error> err;
  auto parts = readAll(msg, &err);
  EXPECT_FALSE(err);
  // The multipart/alternative container is not returned itself, only its two leaves and the
  // attachment. Preamble and epilogue appear in no part.
  ASSERT_EQ(parts.size(), 3u);
  // The line break before a delimiter belongs to the delimiter, so the body ends without one.
  EXPECT_EQ(parts[0].Body, "plain text");
  EXPECT_EQ(parts[0].Kind, PartKind::kInline);
  EXPECT_EQ(parts[1].Body, "<p>caf\xc3\xa9</p>");
  EXPECT_EQ(parts[2].Kind, PartKind::kAttachment);
  // The length is given because the body holds a zero byte, at which a plain literal would be cut:
  // 9 bytes of text and 4 binary ones make 13.
  EXPECT_EQ(parts[2].Body, std::string("%PDF-1.4\n\x00\x01\x02\xff", 13));
  EXPECT_EQ(parts[2].Head.Fields()["Content-Disposition"][0],
            "attachment; filename=\"Report.PDF\"");
}

TEST(Reader, ASinglePartMessageIsOneInlinePart) {
  // Bare line feeds work as line ends too. No delimiter follows the body here, so its last line
  // break is kept.
  auto parts = readAll("Subject: x\n\nbody \xe9 stays 8-bit\n");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Body, "body \xe9 stays 8-bit\n");
  EXPECT_EQ(parts[0].Head.Get("subject"), "x");
}

TEST(Reader, ReportsBrokenStructureAfterThePartsBeforeIt) {
  struct Case {
    const char* name;
    std::string msg;
    // How many parts must arrive before the error. In the cut message the first part is ended by
    // the next delimiter and counts; the second never meets one and is not returned.
    size_t partsBefore;
  } cases[] = {
      {"no boundary", "Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\na\r\n--x--\r\n", 0},
      {"no delimiter at all", "Content-Type: multipart/mixed; boundary=x\r\n\r\njust text\r\n", 0},
      {"cut before the closing delimiter",
       "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n\r\nfirst\r\n--x\r\n\r\nsecond "
       "and then the cut",
       1},
      {"a part header that does not parse",
       "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nnot a header\r\n\r\nb\r\n--x--", 0},
      {"nested too deep",
       [] {
         std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
         // With the outer multipart this nests 41 levels, and no leaf is ever reached, so no part
         // comes before the error.
         for (int i = 0; i < 40; ++i)
           m += "--b\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
         return m;
       }(),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> err;
    auto parts = readAll(c.msg, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(parts.size(), c.partsBefore);
  }
  // A broken header of the message itself already fails in Open, whereas a broken part header
  // shows up in NextPart.
  EXPECT_FALSE(Reader::Open("no colon in this header line\r\n\r\nbody"));
}

TEST(Reader, ABoundaryThatPrefixesAnotherLineIsNoDelimiter) {
  // "--abc" starts with the delimiter "--ab" but goes on with other text, so it is body. "--ab"
  // followed only by blanks is still a delimiter, and the closing one needs no line break after
  // it.
  auto parts = readAll(
      "Content-Type: multipart/mixed; boundary=ab\r\n\r\n--ab\r\n\r\n--abc is text\r\n--ab  \r\n"
      "\r\nsecond\r\n--ab--");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Body, "--abc is text");
  EXPECT_EQ(parts[1].Body, "second");
}

}  // namespace
}  // namespace mime
