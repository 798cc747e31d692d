// The adapter against a scripted IMAP server on loopback, on a fake clock: what a real server
// seldom does on request (renumbering a mailbox, an answer of the wrong shape, a fetch that
// never ends).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "adapters/saas/imap/imap.h"
#include "base/clock.h"
#include "lib/vrxclient/errors.h"
#include "support/fake_client.h"
#include "support/polling/harness.h"
#include "test_server.h"

namespace vrx_imap {
namespace {

using namespace std::chrono_literals;

std::string body(uint32_t uid) { return "Subject: m" + std::to_string(uid) + "\r\n\r\nbody\r\n"; }

class ScriptedIMAP {
 public:
  std::mutex mu;
  uint32_t validity = 1;
  std::vector<uint32_t> mailbox;  // UIDs, ascending
  std::vector<uint32_t> recent;   // what a search answers
  bool malformedOnce = false;     // the next poll's fetch answers with a section of the wrong shape
  bool refusesFetch = false;      // every poll's fetch is answered NO
  // Whether a command goes unanswered; the server then reads on until the client hangs up.
  std::function<bool(const std::string& cmd)> hangs;
  std::vector<std::string> commands;
  int hung = 0;  // commands left unanswered
  std::condition_variable cv;

  std::vector<std::string> Commands() {
    std::lock_guard lock(mu);
    return commands;
  }
  // Waits in real time until a command has been left unanswered.
  bool WaitHung() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return hung > 0; });
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  // The UIDs a set names: "*" is the highest, and "N:*" names the highest even below N.
  std::vector<uint32_t> named(const std::string& set) {
    std::set<uint32_t> out;
    const uint32_t top = mailbox.empty() ? 0 : mailbox.back();
    size_t pos = 0;
    while (pos <= set.size()) {
      size_t comma = set.find(',', pos);
      std::string item = set.substr(pos, comma == std::string::npos ? comma : comma - pos);
      pos = comma == std::string::npos ? set.size() + 1 : comma + 1;
      size_t colon = item.find(':');
      auto num = [&](const std::string& t) { return t == "*" ? top : std::stoul(t); };
      uint32_t a = num(item.substr(0, colon));
      uint32_t b = colon == std::string::npos ? a : num(item.substr(colon + 1));
      if (a > b) std::swap(a, b);
      for (uint32_t u : mailbox) {
        if (u >= a && u <= b) out.insert(u);
      }
    }
    return {out.begin(), out.end()};
  }

  void serve(nettest::Conn& c) {
    c.Write("* OK scripted\r\n");
    while (true) {
      std::string line = c.ReadUntil("\r\n");
      if (line.empty()) return;
      line.resize(line.size() - 2);
      const std::string tag = line.substr(0, line.find(' '));
      const std::string cmd = line.substr(tag.size() + 1);
      std::string out;
      std::unique_lock lock(mu);
      commands.push_back(cmd);
      if (hangs && hangs(cmd)) {
        ++hung;
        cv.notify_all();
        lock.unlock();
        c.ReadUntil("never");
        return;
      }
      if (cmd.rfind("SELECT", 0) == 0) {
        out = "* " + std::to_string(mailbox.size()) + " EXISTS\r\n* OK [UIDVALIDITY " +
              std::to_string(validity) + "] ok\r\n" + tag + " OK [READ-WRITE] done\r\n";
      } else if (cmd.rfind("UID SEARCH", 0) == 0) {
        out = "* SEARCH";
        for (uint32_t u : recent) out += " " + std::to_string(u);
        out += "\r\n" + tag + " OK done\r\n";
      } else if (cmd.rfind("UID FETCH", 0) == 0) {
        const std::string set = cmd.substr(10, cmd.find(' ', 10) - 10);
        const bool poll = cmd.find("BODY[]") != std::string::npos;
        if (poll && refusesFetch) {
          lock.unlock();
          if (!c.Write(tag + " NO [UNAVAILABLE] mailbox busy\r\n")) return;
          continue;
        }
        for (uint32_t u : named(set)) {
          size_t seq = std::find(mailbox.begin(), mailbox.end(), u) - mailbox.begin() + 1;
          out += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(u);
          if (poll && malformedOnce) {
            out += " BODY[] (not a string))\r\n";
          } else if (poll) {
            out += " RFC822.SIZE " + std::to_string(body(u).size()) + " BODY[] {" +
                   std::to_string(body(u).size()) + "}\r\n" + body(u) + ")\r\n";
          } else {
            out += ")\r\n";
          }
        }
        if (poll) malformedOnce = false;
        out += tag + " OK done\r\n";
      } else if (cmd == "LOGOUT") {
        c.Write("* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      } else {
        out = tag + " OK done\r\n";
      }
      lock.unlock();
      if (!c.Write(out)) return;
    }
  }

  nettest::TestServer server_{{}, [this](nettest::Conn& c) { serve(c); }};
};

struct Fixture {
  base::FakeClock clock;
  ScriptedIMAP imap;
  pollingtest::LogLines log;
  fakes::FakeClient client;      // outlives the adapter, which holds a view of it
  std::atomic<int> refusals{0};  // Ship attempts answered "buffer full"
  std::optional<utils::Started> started;

  void Start(bool fromZero = false) {
    ImapConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    log.Attach(c.ClientOptions);
    c.Server = imap.Address();
    c.IsInsecure = true;
    c.Username = "u";
    c.Password = "p";
    c.FromZero = fromZero;
    client.Outcome = [this](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
      int n = refusals.load();
      while (n > 0 && !refusals.compare_exchange_weak(n, n - 1)) {
      }
      if (n > 0) return base::Error(vrxclient::ErrBufferFull);
      return std::nullopt;
    };
    auto s = NewImapAdapterWithSink(std::make_unique<fakes::FakeView>(client), clock, c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  std::vector<std::string> Texts() { return client.Texts(); }
  // Lets the fake time run in steps shorter than any command's limit until pred holds.
  bool RunUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 400 && !pred(); ++i) {
      clock.Advance(5s);
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
};

TEST(ImapScripted, ARenumberedMailboxIsSearchedAgain) {
  Fixture f;
  f.imap.mailbox = {1, 2, 3};
  f.imap.recent = {3};
  f.Start();
  // The first poll asks above 3 and gets 3 back, the newest message: nothing is shipped.
  ASSERT_TRUE(f.RunUntil([&] { return f.imap.Commands().size() >= 5; }));
  {
    std::lock_guard lock(f.imap.mu);
    f.imap.validity = 2;
    f.imap.mailbox = {1, 2};
    f.imap.recent = {1};
  }
  ASSERT_TRUE(f.RunUntil([&] { return !f.Texts().empty(); })) << f.log.All();
  EXPECT_EQ(f.Texts(), std::vector<std::string>{body(2)});
  auto warnings = f.log.Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("UIDVALIDITY of INBOX changed from 1 to 2"), std::string::npos);
  auto cmds = f.imap.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      "UID FETCH 4:* (BODYSTRUCTURE UID FLAGS "
                      "RFC822.SIZE RFC822.TEXT FLAGS INTERNALDATE "
                      "RFC822.SIZE ENVELOPE BODY BODY[])"),
            cmds.end());
  EXPECT_NE(std::find_if(cmds.begin(), cmds.end(),
                         [](const std::string& c) { return c.rfind("UID FETCH 2:* ", 0) == 0; }),
            cmds.end());
  EXPECT_TRUE(f.started->Adapter->Close());
}

// A refused fetch or an answer of the wrong shape would come back every poll: the first one
// is reported and stops the adapter, as its time limit does.
TEST(ImapScripted, AFetchThatFailsStopsTheAdapter) {
  struct Case {
    bool malformed, refused;
    std::string error;
  };
  for (const Case& c : {Case{true, false, "next.UidFetch(): imap: malformed FETCH response"},
                        Case{false, true, "next.UidFetch(): "}}) {
    Fixture f;
    f.imap.mailbox = {1};
    f.imap.malformedOnce = c.malformed;
    f.imap.refusesFetch = c.refused;
    f.Start(true);
    ASSERT_TRUE(f.RunUntil([&] { return f.started->Stopped->IsClosed(); })) << f.log.All();
    auto errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u) << f.log.All();
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_TRUE(f.Texts().empty());
    auto cmds = f.imap.Commands();
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(),
                            [](const std::string& s) { return s.rfind("UID FETCH 1:* ", 0) == 0; }),
              1);
    (void)f.started->Adapter->Close();
  }
}

TEST(ImapScripted, AMessageThatCannotBeShippedIsAskedForAgainAtTheNextPoll) {
  Fixture f;
  f.imap.mailbox = {1, 2};
  f.refusals = 2;  // the first attempt and the one after "stream falling behind"
  f.Start(true);
  ASSERT_TRUE(f.RunUntil([&] { return f.Texts().size() >= 2; })) << f.log.All();
  EXPECT_EQ(f.Texts(), (std::vector<std::string>{body(1), body(2)}));
  EXPECT_EQ(f.log.Errors(), std::vector<std::string>{"processEvent(): Ship(): buffer full"});
  auto debug = f.log.Debug();
  EXPECT_NE(std::find(debug.begin(), debug.end(), "stream falling behind"), debug.end());
  auto cmds = f.imap.Commands();
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(),
                          [](const std::string& c) { return c.rfind("UID FETCH 1:* ", 0) == 0; }),
            2);
  EXPECT_TRUE(f.started->Adapter->Close());
}

TEST(ImapScripted, CloseEndsTheLoopBeforeItLogsOutDrainsAndClosesTheClient) {
  Fixture f;
  f.imap.mailbox = {1};
  f.Start(true);
  ASSERT_TRUE(f.RunUntil([&] { return !f.Texts().empty(); })) << f.log.All();
  EXPECT_NE(f.imap.Commands().back(), "LOGOUT");  // the session lasts as long as the loop
  ASSERT_TRUE(f.started->Adapter->Close());
  EXPECT_EQ(f.imap.Commands().back(), "LOGOUT");
  auto debug = f.log.Debug();
  auto closing = std::find(debug.begin(), debug.end(), "closing");
  ASSERT_NE(closing, debug.end());
  EXPECT_EQ(std::vector<std::string>(closing, debug.end()),
            (std::vector<std::string>{"closing", "waiting for stop", "stopped", "logged out",
                                      "closed", "drained", "closed VRX client"}));
}

TEST(ImapScripted, AFetchPastTenMinutesStopsTheAdapter) {
  Fixture f;
  f.imap.mailbox = {1};
  f.imap.hangs = [](const std::string& cmd) { return cmd.find("BODY[]") != std::string::npos; };
  f.Start(true);
  ASSERT_TRUE(f.RunUntil([&] { return f.started->Stopped->IsClosed(); })) << f.log.All();
  auto errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u) << f.log.All();
  EXPECT_EQ(errors[0], "next.UidFetch(): timeout");
  EXPECT_TRUE(f.Texts().empty());
  (void)f.started->Adapter->Close();
}

TEST(ImapScripted, SelectSearchAndLogoutGiveUpOnASilentServerAfterTwoMinutes) {
  struct Case {
    const char* command;  // the start of the command left unanswered
    bool fromZero;
    const char* error;  // the start of what is reported; none when Close returns it
  };
  const Case cases[] = {
      {"UID SEARCH", false, "getLastUID(): initial.Search(): "},
      {"SELECT", true, "Select(): "},
      {"LOGOUT", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Fixture f;
    f.imap.mailbox = {1};
    int selects = 0;
    // The SELECT made while starting is answered, the first poll's is not.
    f.imap.hangs = [&](const std::string& cmd) {
      return cmd.rfind(c.command, 0) == 0 && (cmd.rfind("SELECT", 0) != 0 || ++selects == 2);
    };
    f.Start(c.fromZero);
    std::future<base::Expected<void>> closed;
    if (!c.error)
      closed = std::async(std::launch::async, [&] { return f.started->Adapter->Close(); });
    // The clock stands still until the command is out, so its limit runs from now.
    ASSERT_TRUE(f.imap.WaitHung()) << f.log.All();
    f.clock.Advance(2min - 1s);
    std::this_thread::sleep_for(200ms);
    if (c.error) {
      EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
      EXPECT_FALSE(f.started->Stopped->IsClosed());
    } else {
      EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout);
    }
    f.clock.Advance(2s);
    if (c.error) {
      ASSERT_TRUE(f.started->Stopped->WaitFor(10s)) << f.log.All();
      auto errors = f.log.Errors();
      ASSERT_EQ(errors.size(), 1u) << f.log.All();
      EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
      (void)f.started->Adapter->Close();
    } else {
      ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << f.log.All();
      base::Expected<void> r = closed.get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout)) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace vrx_imap
