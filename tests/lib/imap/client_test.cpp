// The client against a real server: Dovecot on loopback with its own configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/timefmt.h"
#include "dovecot.h"
#include "lib/imap/client.h"
#include "net/tls.h"

namespace imap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A password that a command line would break on if it were not quoted or sent as a literal.
const std::string kUser = "collector";
const std::string kPassword = "p\"a ss\\w{3}ö)rd";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = imaptest::Dovecot::Start(kUser, kPassword, why);
    if (!server) GTEST_SKIP() << why;
  }

  std::unique_ptr<Client> dialTLS() {
    DialOptions o;
    auto trust = net::TLSClientConfig::WithExtraPEM(server->CAPEM());
    EXPECT_TRUE(trust);
    o.Trust = *trust;
    auto c = Client::Dial(ctx, server->TLSAddress(), o);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  base::Context ctx;
  std::unique_ptr<imaptest::Dovecot> server;
};

TEST_F(ClientTest, LogsInSearchesAndFetchesOverTLS) {
  const std::string old = "Subject: old\r\n\r\nold body\r\n";
  const std::string fresh = "Subject: new\r\n\r\n8-bit \xe9\xff body\r\n";
  server->Deliver(old, Clock::now() - 72h);
  server->Deliver(fresh, Clock::now());
  auto c = dialTLS();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Login(ctx, kUser, kPassword));
  auto st = c->Select(ctx, "INBOX");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Exists, 2u);
  EXPECT_NE(st->UidValidity, 0u);
  EXPECT_FALSE(st->ReadOnly);

  base::CivilTime day = base::ToCivil(Clock::now() - 24h);
  auto recent = c->UidSearchSince(ctx, static_cast<int>(day.Year), day.Month, day.Day);
  ASSERT_TRUE(recent) << recent.error().Text();
  EXPECT_EQ(*recent, std::vector<uint32_t>{2});
  auto all = c->UidSearchSince(ctx, 2000, 1, 1);
  EXPECT_EQ(*all, (std::vector<uint32_t>{1, 2}));

  std::vector<Message> got;
  auto set = SeqSet::Parse("1:*");
  ASSERT_TRUE(c->UidFetch(ctx, *set, {"UID", "RFC822.SIZE", "FLAGS", "BODY[]"},
                          [&](Message&& m) { got.push_back(std::move(m)); }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Uid, 1u);
  EXPECT_EQ(got[0].Sections.at(""), old);
  EXPECT_EQ(got[1].Sections.at(""), fresh);  // byte for byte, not UTF-8
  EXPECT_EQ(got[1].Size, fresh.size());

  // "N:*" names the highest UID even when it lies below N.
  got.clear();
  ASSERT_TRUE(c->UidFetch(ctx, *SeqSet::Parse("10:*"), {"UID"},
                          [&](Message&& m) { got.push_back(std::move(m)); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Uid, 2u);
  EXPECT_TRUE(c->Logout(ctx));
}

TEST_F(ClientTest, ReportsRefusalsAsStatusErrors) {
  auto c = dialTLS();
  ASSERT_TRUE(c);
  auto bad = c->Login(ctx, kUser, "wrong\"password");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(base::ErrorKind::kStatus));
  EXPECT_EQ(bad.error().Text().find("wrong"), std::string::npos);
  ASSERT_TRUE(c->Login(ctx, kUser, kPassword));
  auto missing = c->Select(ctx, "No \"such\" box");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().As<CommandFailed>(), nullptr);
  // The conversation goes on after a refusal.
  EXPECT_TRUE(c->Select(ctx, "INBOX"));
  EXPECT_TRUE(c->Logout(ctx));
}

TEST_F(ClientTest, SelectsMailboxesWithQuotesAndOtherThanASCII) {
  server->Deliver("Subject: x\r\n\r\nx\r\n", Clock::now(), EncodeMailboxName("Ein \"Ordner\" für"));
  DialOptions plain;
  plain.UseTLS = false;
  auto c = Client::Dial(ctx, server->PlainAddress(), plain);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Login(ctx, kUser, kPassword));
  auto st = (*c)->Select(ctx, "Ein \"Ordner\" für", true);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Exists, 1u);
  EXPECT_TRUE(st->ReadOnly);
}

TEST_F(ClientTest, AnUntrustedCertificateFailsBeforeAnythingIsSent) {
  auto c = Client::Dial(ctx, server->TLSAddress(), DialOptions{});  // system roots only
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrorKind::kCertificate)) << c.error().Text();
  // The server saw the connection end without a login attempt.
  for (int i = 0; i < 500 && server->Log().find("no auth attempts") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(server->Log().find("no auth attempts"), std::string::npos) << server->Log();
  EXPECT_EQ(server->Log().find("Login:"), std::string::npos);
}

TEST_F(ClientTest, ACancelledContextEndsAWaitingCommand) {
  auto c = dialTLS();
  ASSERT_TRUE(c);
  base::CancelSource cancel;
  cancel.Cancel();
  auto r = c->Login(cancel.GetContext(), kUser, kPassword);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCancelled));
  // The connection is gone afterwards: nothing half-read is taken for an answer.
  EXPECT_FALSE(c->Login(ctx, kUser, kPassword));
}

}  // namespace
}  // namespace imap
