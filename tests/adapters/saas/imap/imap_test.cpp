// The adapter against a real server, Dovecot on loopback, with a sink that records what is
// shipped and a scripted platform that takes the attachment uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "adapters/saas/imap/imap.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "dovecot.h"
#include "lib/vrxclient/errors.h"
#include "support/fake_client.h"
#include "support/polling/harness.h"
#include "support/polling/vendor_server.h"

namespace vrx_imap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr char kOID[] = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
constexpr char kIngestKey[] = "1ngest-k3y";
const std::string kUser = "reader";
const std::string kPassword = "s3cr\"et pass";

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

size_t count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

class ImapAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = imaptest::Dovecot::Start(kUser, kPassword, why);
    if (!server) GTEST_SKIP() << why;
    // The platform: the organization's site URLs and the artifact intake.
    platform =
        std::make_unique<pollingtest::VendorServer>(clock, [this](const pollingtest::Seen& s) {
          if (s.Path == std::string("/v1/orgs/") + kOID + "/url") {
            return pollingtest::JSON(
                200, R"({"url":{"artifacts":")" + platform->URL() + R"("},"certs":{}})");
          }
          return pollingtest::JSON(ingestStatus.load(), R"({"error":"refused"})");
        });
    setenv("HV_API_URL", platform->URL().c_str(), 1);
  }

  ImapConfig config() {
    ImapConfig c;
    c.ClientOptions.Identity.Oid = kOID;
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "text";
    c.ClientOptions.Hostname = "mail-host";
    log.Attach(c.ClientOptions);
    c.Server = server->PlainAddress();
    c.IsInsecure = true;
    c.Username = kUser;
    c.Password = kPassword;
    return c;
  }

  void start(ImapConfig c) {
    auto s = NewImapAdapterWithSink(std::make_unique<fakes::FakeView>(shipped), base::Clock::Real(),
                                    std::move(c));
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }

  void TearDown() override {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close());
      EXPECT_TRUE(started->Stopped->IsClosed());
    }
    unsetenv("HV_API_URL");
  }

  std::vector<pollingtest::Seen> uploads() { return platform->To("/ingest"); }

  base::Clock& clock = base::Clock::Real();
  std::unique_ptr<imaptest::Dovecot> server;
  std::atomic<int> ingestStatus{200};
  std::unique_ptr<pollingtest::VendorServer> platform;
  std::shared_ptr<fakes::FakeClient> shipped = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  std::optional<utils::Started> started;
};

const std::string kOld = "Subject: old\r\n\r\nalready there\r\n";
// A multipart that never closes, and a message that is not UTF-8.
const std::string kBroken =
    "Subject: broken\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
    "Content-Type: image/png\r\n\r\nPNG\r\n--b\r\nContent-Type: text/plain\r\n\r\ncut here";
const std::string kEightBit = "Subject: caf\xe9\r\n\r\n\xff\xfe raw 8-bit \xe9t\xe9\r\n";
const std::string kPDF = std::string("%PDF-1.4\n\x00\x01\xff binary", 20);
const std::string kWithPDF =
    "Subject: report\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
    "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n"
    "Content-Type: text/plain; name=\"fake.pdf\"\r\n\r\nplain\r\n--i\r\n"
    "Content-Type: text/html\r\n\r\n<p>html</p>\r\n--i--\r\n--o\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"../../Report.PDF\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n" +
    base::Base64Encode(kPDF) + "\r\n--o--\r\n";

TEST_F(ImapAdapterTest, SkipsOldMailAndShipsNewMailWholeWithItsAttachments) {
  server->Deliver(kOld, Clock::now() - 72h);
  ImapConfig c = config();
  c.IncludeAttachments = true;
  c.AttachmentIngestKey = kIngestKey;
  c.AttachmentRetentionDays = 7;
  start(c);
  // The search widens a day at a time until it meets the old message, and starts above it.
  ASSERT_TRUE(waitFor([&] { return count(log.Debug(), "fetching messages: 2:*") == 1; }))
      << log.All();
  EXPECT_EQ(count(log.Debug(), "no messages found for 1 days ago"), 1u);
  EXPECT_EQ(count(log.Debug(), "no messages found for 2 days ago"), 1u);
  EXPECT_EQ(count(log.Debug(), "no messages found for 3 days ago"), 0u);

  server->Deliver(kBroken, Clock::now());
  server->Deliver(kEightBit, Clock::now());
  server->Deliver(kWithPDF, Clock::now());
  ASSERT_TRUE(waitFor([&] { return shipped->Texts().size() >= 3; })) << log.All();
  ASSERT_TRUE(waitFor([&] { return uploads().size() >= 2; })) << log.All();
  std::this_thread::sleep_for(200ms);
  // Byte for byte, in order, the old one left out; the broken one reported and still shipped.
  EXPECT_EQ(shipped->Texts(), (std::vector<std::string>{kBroken, kEightBit, kWithPDF}));
  auto errors = log.Errors();
  ASSERT_EQ(errors.size(), 1u) << log.All();
  EXPECT_NE(errors[0].find("messageToJSON(): message 2: NextPart(): "), std::string::npos);

  // The PNG before the break in the broken message, and the PDF decoded, under its bare name;
  // the text parts are not uploaded, whatever name they carry. Uploads run side by side, so
  // they may arrive in either order.
  auto ups = uploads();
  ASSERT_EQ(ups.size(), 2u);
  if (ups[0].Req.Body != "PNG") std::swap(ups[0], ups[1]);
  EXPECT_EQ(ups[0].Req.Body, "PNG");
  EXPECT_FALSE(ups[0].Req.Headers.Get("hv-path"));
  const auto& pdf = ups[1].Req;
  EXPECT_EQ(pdf.Body, kPDF);
  EXPECT_EQ(pdf.Headers.Get("hv-hint").value_or(""), "attachment");
  EXPECT_EQ(pdf.Headers.Get("hv-source").value_or(""), "mail-host");
  EXPECT_EQ(pdf.Headers.Get("hv-retention-days").value_or(""), "7");
  EXPECT_EQ(pdf.Headers.Get("hv-payload-id").value_or(""), base::Sha256Hex(kPDF));
  auto path = base::Base64Decode(pdf.Headers.Get("hv-path").value_or(""));
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path).filename().string(), "report.pdf");
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), std::filesystem::current_path());
  EXPECT_EQ(pdf.Headers.Get("Authorization").value_or(""),
            "Basic " + base::Base64Encode(std::string(kOID) + ":" + kIngestKey));
  EXPECT_EQ(count(log.Debug(), "Uploaded attachment: report.pdf"), 1u);
}

TEST_F(ImapAdapterTest, FromZeroShipsTheWholeMailboxAndEmptiesOversizeMail) {
  const std::string big = "Subject: big\r\n\r\n" + std::string(200, 'x') + "\r\n";
  server->Deliver(kOld, Clock::now() - 400 * 24h);
  server->Deliver(big, Clock::now() - 400 * 24h);
  ImapConfig c = config();
  c.FromZero = true;
  c.MaxBodySize = 100;
  c.IncludeAttachments = true;  // without an ingest key nothing is extracted
  start(c);
  ASSERT_TRUE(waitFor([&] { return shipped->Texts().size() >= 2; })) << log.All();
  EXPECT_EQ(shipped->Texts(), (std::vector<std::string>{kOld, ""}));
  EXPECT_EQ(count(log.Debug(), "fetching messages: 1:*"), 1u);
  EXPECT_TRUE(platform->Requests().empty());
}

TEST_F(ImapAdapterTest, ARefusedUploadIsReportedAndTheMessageShippedAnyway) {
  ingestStatus = 500;
  server->Deliver(kWithPDF, Clock::now() - 400 * 24h);
  ImapConfig c = config();
  c.FromZero = true;
  c.IncludeAttachments = true;
  c.AttachmentIngestKey = kIngestKey;
  start(c);
  ASSERT_TRUE(waitFor([&] { return !log.Errors().empty() && !shipped->Texts().empty(); }))
      << log.All();
  EXPECT_EQ(shipped->Texts(), std::vector<std::string>{kWithPDF});
  auto errors = log.Errors();
  ASSERT_EQ(errors.size(), 1u) << log.All();
  EXPECT_EQ(
      errors[0].rfind("CreateArtifactFromBytes(): failed to POST artifact, http status: 500", 0),
      0u)
      << errors[0];
  EXPECT_EQ(count(log.Debug(), "Uploading attachment: report.pdf"), 1u);
  EXPECT_EQ(count(log.Debug(), "Uploaded attachment: report.pdf"), 0u);
}

TEST_F(ImapAdapterTest, ANewestMessageOlderThanAYearIsStillTheStart) {
  server->Deliver(kOld, Clock::now() - 400 * 24h);
  server->Deliver(kOld, Clock::now() - 500 * 24h);
  start(config());
  ASSERT_TRUE(waitFor([&] { return count(log.Debug(), "fetching messages: 3:*") == 1; }))
      << log.All();
  EXPECT_EQ(count(log.Debug(), "no messages found for 365 days ago"), 1u);
  EXPECT_EQ(count(log.Debug(), "fetching last UID: 2"), 1u);
  EXPECT_TRUE(shipped->Texts().empty());
}

TEST_F(ImapAdapterTest, FailsBeforeLoginOnAnUntrustedCertificate) {
  ImapConfig c = config();
  c.Server = server->TLSAddress();
  c.IsInsecure = false;
  auto s = NewImapAdapterWithSink(std::make_unique<fakes::FakeView>(shipped), clock, c);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kCertificate)) << s.error().Text();
  EXPECT_EQ(count(log.Debug(), "failed to connect"), 1u);
  // The server saw the connection end without a login attempt.
  EXPECT_TRUE(waitFor([&] { return server->Log().find("no auth attempts") != std::string::npos; }))
      << server->Log();
  EXPECT_EQ(server->Log().find("Login:"), std::string::npos);
}

TEST_F(ImapAdapterTest, AWrongPasswordOrMailboxFailsTheConstructor) {
  ImapConfig c = config();
  c.Password = "wrong";
  EXPECT_FALSE(NewImapAdapterWithSink(std::make_unique<fakes::FakeView>(shipped), clock, c));
  c = config();
  c.InboxName = "Missing";
  auto s = NewImapAdapterWithSink(std::make_unique<fakes::FakeView>(shipped), clock, c);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kStatus)) << s.error().Text();
}

TEST(ImapConfig, ValidatesInOrder) {
  ImapConfig c;
  EXPECT_EQ(c.Validate().error().Text(), "client_options: missing oid");
  c.ClientOptions.Identity.Oid = kOID;
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "text";
  EXPECT_EQ(c.Validate().error().Text(), "missing server");
  c.Server = "h:993";
  EXPECT_EQ(c.Validate().error().Text(), "missing username");
  c.Username = "u";
  EXPECT_EQ(c.Validate().error().Text(), "missing password");
  c.Password = "p";
  EXPECT_TRUE(c.Validate());
}

}  // namespace
}  // namespace vrx_imap
