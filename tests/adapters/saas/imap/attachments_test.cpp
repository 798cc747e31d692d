// Which parts are attachments and what they are called: the media type decides, not a name,
// and a name is never a path.
#include <gtest/gtest.h>

#include "adapters/saas/imap/attachments.h"

namespace vrx_imap {
namespace {

mime::Header header(const std::string& text) {
  auto h = mime::Header::Parse(text);
  EXPECT_TRUE(h) << text;
  return h ? *h : mime::Header{};
}

TEST(Attachments, TheMediaTypeDecides) {
  struct Case {
    const char* header;
    bool attachment;
  } cases[] = {
      {"Content-Type: text/plain; name=\"evil.exe\"", false},
      {"Content-Type: TEXT/HTML", false},
      {"Content-Type: application/octet-stream; name=\"text/plain\"", true},
      {"Content-Type: image/png", true},
      {"Content-Disposition: attachment; filename=a.txt", false},  // no type: plain text
  };
  for (const Case& c : cases) EXPECT_EQ(IsAttachment(header(c.header)), c.attachment) << c.header;
}

TEST(Attachments, TheNameIsTheBareFileName) {
  struct Case {
    const char* header;
    const char* name;
  } cases[] = {
      {"Content-Disposition: attachment; filename=\"Report.PDF\"", "report.pdf"},
      {"Content-Disposition: attachment; filename=\"../../etc/Passwd\"", "passwd"},
      {"Content-Disposition: attachment; filename=\"C:\\\\temp\\\\x.doc\"", "x.doc"},
      {"Content-Disposition: attachment; filename=\"..\"", ""},
      {"Content-Disposition: attachment; filename=.", ""},
      {"Content-Disposition: attachment; filename=\"a.pdf\"; size=10; x=\"/y\"", "a.pdf"},
      {"Content-Disposition: attachment; filename*=UTF-8''%C3%9Cbersicht.PDF",
       "\xc3\x9c"
       "bersicht.pdf"},
      {"Content-Disposition: attachment; filename=\"=?UTF-8?B?w6Q=?=.txt\"", "\xc3\xa4.txt"},
      {"Content-Disposition: inline", ""},
      {"Content-Type: application/pdf; name=\"named.pdf\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AttachmentName(header(c.header)), c.name) << c.header;
}

TEST(Attachments, PartsBeforeABreakArePassedOn) {
  std::vector<std::string> names;
  auto r = ForEachAttachment(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/gif\r\n"
      "Content-Disposition: attachment; filename=a.gif\r\n\r\nGIF\r\n--b\r\n\r\nno end",
      [&](std::string name, std::string bytes) { names.push_back(name + "=" + bytes); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("NextPart(): ", 0), 0u) << r.error().Text();
  EXPECT_EQ(names, std::vector<std::string>{"a.gif=GIF"});
  auto bad = ForEachAttachment("not a header\r\n\r\nbody", [](std::string, std::string) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("CreateReader(): ", 0), 0u);
}

}  // namespace
}  // namespace vrx_imap
