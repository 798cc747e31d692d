#include "net/websocket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "test_ws_server.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using nettest::WsFrame;
using nettest::WsPeer;

// Waits on one condition variable for whatever a test shares between threads.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
  template <class Fn>
  void Update(Fn fn) {
    {
      std::lock_guard lk(mu);
      fn();
    }
    cv.notify_all();
  }
};

struct Recorder : WsConnection::Handler, Shared {
  std::vector<std::string> texts, binaries, pongs;
  std::optional<base::Error> closed;
  int closedCalls = 0, pulls = 0, afterClose = 0;
  std::deque<std::string> outgoing;

  void OnText(std::string_view m) override {
    note([&] { texts.emplace_back(m); });
  }
  void OnBinary(std::string_view m) override {
    note([&] { binaries.emplace_back(m); });
  }
  void OnPong(std::string_view m) override {
    note([&] { pongs.emplace_back(m); });
  }
  void OnClosed(const base::Error& why) override {
    Update([&] {
      closed = why;
      ++closedCalls;
    });
  }
  void Pull(FrameBatch& out) override {
    note([&] {
      ++pulls;
      while (!outgoing.empty() && !out.Full()) {
        out.AddBinaryWith([&](std::string& buf) { buf += outgoing.front(); });
        outgoing.pop_front();
      }
    });
  }
  template <class Fn>
  void note(Fn fn) {
    Update([&] {
      if (closedCalls > 0) ++afterClose;
      fn();
    });
  }
  bool WaitClosed() {
    return WaitFor([&] { return closedCalls > 0; });
  }
};

const WsClosedDetail* detailOf(const base::Error& e) { return e.As<WsClosedDetail>(); }

class WebSocket : public ::testing::Test {
 protected:
  nettest::TestCA ca;
  nettest::IssuedCert cert = ca.Issue();
  TLSClientConfig trust = *TLSClientConfig::WithExtraPEM(ca.CertPEM());
  base::Context bg;

  WsDialOptions opts(const nettest::TestWsServer& s, const std::string& host = "127.0.0.1") {
    WsDialOptions o;
    o.URL = s.URL(host);
    o.TLS = trust;
    o.HandshakeTimeout = 5s;
    return o;
  }
};

TEST_F(WebSocket, ExchangesTextAndMaskedBinaryFramesInOrder) {
  Shared got;
  std::vector<WsFrame> frames;
  std::string head;
  nettest::TestWsServer server(cert, [&](WsPeer& p) {
    got.Update([&] { head = p.RequestHead(); });
    WsFrame f;
    while (p.Read(f)) {
      if (f.Opcode == 1) p.Send(1, "echo:" + f.Payload);
      got.Update([&] { frames.push_back(f); });
    }
  });
  Recorder rec;  // outlives the connection
  auto conn = WsConnection::Dial(bg, opts(server, "localhost"));
  ASSERT_TRUE(conn) << conn.error().Text();
  constexpr int kFrames = 3000;
  for (int i = 0; i < kFrames; ++i) {
    rec.outgoing.push_back(std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x'));
  }
  // A 64-bit length, and more than one slice of encryption, then a frame after it.
  rec.outgoing.push_back(std::string(300000, 'L'));
  rec.outgoing.push_back("after");
  (*conn)->SendText("{\"h\":1}");
  (*conn)->Start(&rec);
  (*conn)->Notify();

  ASSERT_TRUE(got.WaitFor([&] { return frames.size() == kFrames + 3; }));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.texts.size() == 1; }));
  EXPECT_EQ(rec.texts[0], "echo:{\"h\":1}");
  EXPECT_EQ(head, "GET /vrx");
  std::lock_guard lk(got.mu);
  EXPECT_EQ(frames[0].Opcode, 1);
  for (int i = 0; i < kFrames; ++i) {
    const WsFrame& f = frames[static_cast<size_t>(i) + 1];
    ASSERT_EQ(f.Payload, std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x'));
    EXPECT_TRUE(f.Masked && f.Fin && f.Opcode == 2);
  }
  EXPECT_EQ(frames[kFrames + 1].Payload, std::string(300000, 'L'));
  EXPECT_EQ(frames.back().Payload, "after");
  // Gathered: a Pull serves many frames, not one each.
  EXPECT_LT(rec.pulls, kFrames / 10);
}

TEST_F(WebSocket, PingsPongsAndFragmentedMessages) {
  Shared got;
  std::vector<WsFrame> frames;
  nettest::TestWsServer server(cert, [&](WsPeer& p) {
    p.Send(9, "are you there");
    p.Send(10, "unasked");
    p.Send(1, "frag", false);
    p.Send(9, "mid");
    p.Send(0, "men", false);
    p.Send(0, "ted");
    WsFrame f;
    while (p.Read(f)) got.Update([&] { frames.push_back(f); });
  });
  Recorder rec;  // outlives the connection
  auto conn = WsConnection::Dial(bg, opts(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->Start(&rec);
  (*conn)->Ping("hello");
  (*conn)->SetPingInterval(20ms);

  auto count = [&](uint8_t op, const std::string& payload) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](const WsFrame& f) { return f.Opcode == op && f.Payload == payload; });
  };
  ASSERT_TRUE(got.WaitFor([&] {
    return count(10, "are you there") == 1 && count(10, "mid") == 1 && count(9, "hello") == 1 &&
           count(9, "") >= 2;
  }));
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.texts.empty() && !rec.pongs.empty(); }));
  EXPECT_EQ(rec.texts, std::vector<std::string>{"fragmented"});
  EXPECT_EQ(rec.pongs, std::vector<std::string>{"unasked"});
}

// The server's key update changes the keys it writes with and asks for the client's answer,
// which the client must send before any frame under its new keys.
TEST_F(WebSocket, KeyUpdateFromTheServerMidStream) {
  Shared got;
  std::vector<std::string> payloads;
  bool updated = false;
  nettest::TestWsServer server(cert, [&](WsPeer& p) {
    WsFrame f;
    if (!p.Read(f)) return;
    got.Update([&] { updated = p.UpdateKeys(); });
    p.Send(1, "after the update");
    while (p.Read(f)) got.Update([&] { payloads.push_back(f.Payload); });
  });
  Recorder rec;  // outlives the connection
  auto conn = WsConnection::Dial(bg, opts(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->SendText("before");
  (*conn)->Start(&rec);
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.texts.empty(); })) << "no text after the update";
  EXPECT_EQ(rec.texts[0], "after the update");
  constexpr int kFrames = 2000;
  rec.Update([&] {
    for (int i = 0; i < kFrames; ++i) rec.outgoing.push_back(std::to_string(i));
  });
  (*conn)->Notify();
  ASSERT_TRUE(got.WaitFor([&] { return payloads.size() == kFrames; }));
  std::lock_guard lk(got.mu);
  EXPECT_TRUE(updated);
  EXPECT_EQ(payloads.back(), std::to_string(kFrames - 1));
  std::lock_guard rlk(rec.mu);
  EXPECT_FALSE(rec.closed) << rec.closed->Text();
}

TEST_F(WebSocket, FrameSentWithTheUpgradeAnswerIsRead) {
  std::atomic<bool> stop{false};
  nettest::TestWsServer server(
      cert,
      [&](WsPeer& p) {
        WsFrame f;
        while (!stop && p.Read(f)) {
        }
      },
      "", std::string("\x81\x05hello", 7));
  Recorder rec;  // outlives the connection
  auto conn = WsConnection::Dial(bg, opts(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->Start(&rec);
  EXPECT_TRUE(rec.WaitFor([&] { return !rec.texts.empty(); }));
  EXPECT_EQ(rec.texts, std::vector<std::string>{"hello"});
  stop = true;
}

TEST_F(WebSocket, ReadTimeoutEndsTheConnectionUnlessFramesKeepComing) {
  std::atomic<bool> stop{false};
  nettest::TestWsServer server(cert, [&](WsPeer& p) {
    // Pings every 50 ms for a while keep a 300 ms read limit satisfied; then silence.
    for (int i = 0; i < 12; ++i) {
      p.Send(9, "");
      std::this_thread::sleep_for(50ms);
    }
    WsFrame f;
    while (!stop && p.Read(f)) {
    }
  });
  Recorder rec;  // outlives the connection
  auto conn = WsConnection::Dial(bg, opts(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->Start(&rec);
  (*conn)->SetReadTimeout(300ms);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 550ms);
  EXPECT_EQ(rec.closed->Kind(), base::ErrorKind::kTimeout) << rec.closed->Text();
  ASSERT_NE(detailOf(*rec.closed), nullptr);
  EXPECT_EQ(detailOf(*rec.closed)->End, WsEnd::kRead);
  stop = true;
}

TEST_F(WebSocket, PeerCloseIsAnsweredAndReportedOnce) {
  Shared got;
  std::optional<WsFrame> echo;
  nettest::TestWsServer server(cert, [&](WsPeer& p) {
    p.SendClose(4000, "bye");
    WsFrame f;
    while (p.Read(f)) {
      if (f.Opcode == 8) got.Update([&] { echo = f; });
    }
  });
  Recorder rec;  // outlives the connection
  auto conn = WsConnection::Dial(bg, opts(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->Start(&rec);
  ASSERT_TRUE(rec.WaitClosed());
  const WsClosedDetail* d = detailOf(*rec.closed);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, 4000);
  EXPECT_EQ(d->Reason, "bye");
  EXPECT_EQ(d->End, WsEnd::kRead);
  ASSERT_TRUE(got.WaitFor([&] { return echo.has_value(); }));
  EXPECT_EQ(echo->Payload, std::string("\x0f\xa0", 2));
  (*conn)->Notify();
  EXPECT_TRUE((*conn)->Close());
  conn->reset();
  EXPECT_EQ(rec.closedCalls, 1);
  EXPECT_EQ(rec.afterClose, 0);
}

// A server may drop the connection right after its close frame, without waiting for the
// answer: the end is still the close it sent, not a connection lost without one.
TEST_F(WebSocket, PeerCloseThenDisconnectIsReportedAsThePeersClose) {
  nettest::TestWsServer server(cert, [&](WsPeer& p) {
    p.SendClose(4001, "go away");
    p.Cut();
  });
  for (int i = 0; i < 5; ++i) {
    Recorder rec;  // outlives the connection
    auto conn = WsConnection::Dial(bg, opts(server));
    ASSERT_TRUE(conn) << conn.error().Text();
    (*conn)->Start(&rec);
    ASSERT_TRUE(rec.WaitClosed());
    const WsClosedDetail* d = detailOf(*rec.closed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Code, 4001) << rec.closed->Text();
    EXPECT_EQ(d->Reason, "go away");
    EXPECT_EQ(d->End, WsEnd::kRead);
    EXPECT_EQ(rec.closed->Text(), "websocket: closed by the peer (4001: go away)");
  }
}

TEST_F(WebSocket, CloseSendsAFrameAndAbortDoesNot) {
  struct Case {
    uint16_t code;
    bool abort;
    std::string wantPayload;  // of the close frame; "-" when none must arrive
  } cases[] = {{1000, false, std::string("\x03\xe8", 2) + "done"}, {0, false, ""}, {0, true, "-"}};
  for (const Case& c : cases) {
    Shared got;
    std::optional<WsFrame> closeFrame;
    bool ended = false;
    nettest::TestWsServer server(cert, [&](WsPeer& p) {
      WsFrame f;
      while (p.Read(f)) {
        if (f.Opcode == 8) got.Update([&] { closeFrame = f; });
      }
      got.Update([&] { ended = true; });
    });
    Recorder rec;  // outlives the connection
    auto conn = WsConnection::Dial(bg, opts(server));
    ASSERT_TRUE(conn) << conn.error().Text();
    (*conn)->Start(&rec);
    if (c.abort) {
      (*conn)->Abort();
    } else {
      EXPECT_TRUE((*conn)->Close(c.code, "done"));
    }
    EXPECT_EQ(rec.closedCalls, 1) << "OnClosed has run when Close or Abort returns";
    EXPECT_TRUE(rec.closed->Is(ErrWsClosedLocally));
    ASSERT_TRUE(got.WaitFor([&] { return ended; }));
    if (c.wantPayload == "-") {
      EXPECT_FALSE(closeFrame.has_value());
    } else {
      ASSERT_TRUE(closeFrame.has_value());
      EXPECT_EQ(closeFrame->Payload, c.wantPayload);
    }
    (*conn)->SendText("after the end");  // harmless
    conn->reset();
    EXPECT_EQ(rec.closedCalls, 1);
  }
}

// A peer that stops reading ends the connection once a batch has taken longer than the write
// limit, however many slices of it have gone out.
TEST_F(WebSocket, WriteTimeoutEndsAConnectionThePeerStoppedReading) {
  Shared release;
  bool done = false;
  nettest::TestWsServer server(cert, [&](WsPeer&) { release.WaitFor([&] { return done; }); });
  Recorder rec;  // outlives the connection
  WsDialOptions o = opts(server);
  o.WriteTimeout = 300ms;
  auto conn = WsConnection::Dial(bg, o);
  ASSERT_TRUE(conn) << conn.error().Text();
  for (int i = 0; i < 64; ++i) rec.outgoing.push_back(std::string(1 << 20, 'w'));
  (*conn)->Start(&rec);
  (*conn)->Notify();
  ASSERT_TRUE(rec.WaitClosed());
  const WsClosedDetail* d = detailOf(*rec.closed);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->End, WsEnd::kWriteData);
  EXPECT_EQ(rec.closed->Kind(), base::ErrorKind::kTimeout);
  EXPECT_EQ(rec.closed->Text(), "websocket: write timed out after 300ms");
  conn->reset();
  release.Update([&] { done = true; });
}

TEST_F(WebSocket, CloseBeforeStartStillSendsTheFrame) {
  Shared got;
  bool sawClose = false;
  nettest::TestWsServer server(cert, [&](WsPeer& p) {
    WsFrame f;
    while (p.Read(f)) {
      if (f.Opcode == 8) got.Update([&] { sawClose = true; });
    }
  });
  auto conn = WsConnection::Dial(bg, opts(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE(got.WaitFor([&] { return sawClose; }));
}

TEST_F(WebSocket, PeerVanishingIsAReadFailure) {
  nettest::TestWsServer server(cert, [&](WsPeer& p) { p.Cut(); });
  Recorder rec;  // outlives the connection
  auto conn = WsConnection::Dial(bg, opts(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->Start(&rec);
  ASSERT_TRUE(rec.WaitClosed());
  ASSERT_NE(detailOf(*rec.closed), nullptr);
  EXPECT_EQ(detailOf(*rec.closed)->End, WsEnd::kRead);
  EXPECT_FALSE(rec.closed->Is(ErrWsClosedLocally));
}

TEST_F(WebSocket, DialFailures) {
  nettest::TestWsServer ok(cert, [](WsPeer&) {});
  // Untrusted server and a certificate for another name both fail as certificate errors.
  WsDialOptions untrusted = opts(ok);
  untrusted.TLS = TLSClientConfig();
  auto r = WsConnection::Dial(bg, untrusted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kCertificate) << r.error().Text();

  nettest::IssuedCert other = ca.Issue({"elsewhere.example"}, {});
  nettest::TestWsServer misnamed(other, [](WsPeer&) {});
  r = WsConnection::Dial(bg, opts(misnamed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kCertificate) << r.error().Text();

  nettest::TestWsServer refusing(cert, {}, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  r = WsConnection::Dial(bg, opts(refusing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status(), 403) << r.error().Text();

  nettest::TestServer mute({&cert, ""}, [&](nettest::Conn& c) { c.ReadUntil("never arrives"); });
  WsDialOptions slow;
  slow.URL = "wss://127.0.0.1:" + std::to_string(mute.Port()) + "/vrx";
  slow.TLS = trust;
  slow.HandshakeTimeout = 300ms;
  r = WsConnection::Dial(bg, slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kTimeout) << r.error().Text();

  slow.HandshakeTimeout = 30s;
  base::CancelSource cancel;
  auto pending =
      std::async(std::launch::async, [&] { return WsConnection::Dial(cancel.GetContext(), slow); });
  std::this_thread::sleep_for(100ms);
  cancel.Cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kCancelled) << r.error().Text();
  mute.CutAll();

  WsDialOptions plain;
  plain.URL = "ws://127.0.0.1:1/vrx";
  EXPECT_EQ(WsConnection::Dial(bg, plain).error().Kind(), base::ErrorKind::kInvalid);
}

// The message limit of a reader that runs the loop itself: control frames do not keep the
// connection alive, and time spent handling a message is not counted against the next one.
TEST_F(WebSocket, RunOnTheCallersThreadWithAPerMessageLimit) {
  std::atomic<bool> stop{false};
  nettest::TestWsServer server(cert, [&](WsPeer& p) {
    p.Send(1, "a");
    p.Send(2, "b");
    while (!stop && p.Send(9, "")) std::this_thread::sleep_for(50ms);
  });
  struct Slow : Recorder {
    void OnText(std::string_view m) override {
      std::this_thread::sleep_for(500ms);  // longer than the limit
      Recorder::OnText(m);
    }
  } rec;
  auto conn = WsConnection::Dial(bg, opts(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->SetMessageTimeout(300ms);
  auto started = std::chrono::steady_clock::now();
  (*conn)->Run(&rec);  // returns once the connection has ended
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(rec.closedCalls, 1);
  EXPECT_EQ(rec.texts, std::vector<std::string>{"a"});
  EXPECT_EQ(rec.binaries, std::vector<std::string>{"b"});
  EXPECT_EQ(rec.closed->Kind(), base::ErrorKind::kTimeout) << rec.closed->Text();
  EXPECT_GE(took, 800ms);
  stop = true;
}

TEST_F(WebSocket, AnsweringThePeersCloseIsASetting) {
  for (bool answer : {true, false}) {
    Shared got;
    std::optional<WsFrame> echo;
    bool ended = false;
    nettest::TestWsServer server(cert, [&](WsPeer& p) {
      p.SendClose(4000, "bye");
      WsFrame f;
      while (p.Read(f)) {
        if (f.Opcode == 8) got.Update([&] { echo = f; });
      }
      got.Update([&] { ended = true; });
    });
    Recorder rec;  // outlives the connection
    WsDialOptions o = opts(server);
    o.AnswerPeerClose = answer;
    auto conn = WsConnection::Dial(bg, o);
    ASSERT_TRUE(conn) << conn.error().Text();
    (*conn)->Run(&rec);
    ASSERT_NE(detailOf(*rec.closed), nullptr);
    EXPECT_EQ(detailOf(*rec.closed)->Code, 4000);
    ASSERT_TRUE(got.WaitFor([&] { return ended; }));
    EXPECT_EQ(echo.has_value(), answer);
  }
}

// Abort from another thread cuts the connection while the loop's thread is still busy in a
// callback, and sends no close frame.
TEST_F(WebSocket, AbortFromAnotherThreadCutsTheSocketAtOnce) {
  Shared got;
  bool ended = false, sawClose = false;
  nettest::TestWsServer server(cert, [&](WsPeer& p) {
    p.Send(1, "hold");
    WsFrame f;
    while (p.Read(f)) {
      if (f.Opcode == 8) got.Update([&] { sawClose = true; });
    }
    got.Update([&] { ended = true; });
  });
  struct Holding : Recorder {
    Shared release;
    bool go = false;
    void OnText(std::string_view m) override {
      Recorder::OnText(m);
      release.WaitFor([&] { return go; });
    }
  } rec;
  auto conn = WsConnection::Dial(bg, opts(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  std::thread reader([&] { (*conn)->Run(&rec); });
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.texts.empty(); }));
  std::thread aborter([&] { (*conn)->Abort(); });
  EXPECT_TRUE(got.WaitFor([&] { return ended; })) << "the peer saw no end while a callback ran";
  rec.release.Update([&] { rec.go = true; });
  aborter.join();
  reader.join();
  EXPECT_FALSE(sawClose);
  ASSERT_EQ(rec.closedCalls, 1);
  EXPECT_TRUE(rec.closed->Is(ErrWsClosedLocally));
}

// The frames in `bytes`, unmasked; fails the test on a cut or malformed one.
std::vector<std::string> unframe(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    if (bytes.size() < 2) {
      ADD_FAILURE() << "a cut frame header";
      return out;
    }
    const auto b1 = static_cast<uint8_t>(bytes[1]);
    EXPECT_EQ(b1 & 0x80, 0x80) << "unmasked";
    uint64_t n = b1 & 0x7F;
    size_t at = 2;
    const int wide = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (wide > 0) {
      n = 0;
      for (int i = 0; i < wide; ++i) n = n << 8 | static_cast<uint8_t>(bytes[at++]);
    }
    if (bytes.size() < at + 4 + n) {
      ADD_FAILURE() << "a cut frame";
      return out;
    }
    const std::string_view key = bytes.substr(at, 4);
    std::string payload(bytes.substr(at + 4, n));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    out.push_back(std::move(payload));
    bytes.remove_prefix(at + 4 + n);
  }
  return out;
}

TEST(FrameBatchDrain, HandsOnWholeSlicesInOrderAndKeepsTheRest) {
  std::string drained;
  size_t calls = 0;
  const FrameBatch::Drain drain = [&](std::string_view slice) {
    EXPECT_EQ(slice.size(), FrameBatch::kSliceBytes);
    drained += slice;
    ++calls;
  };
  FrameBatch batch;
  batch.SetDrain(&drain);
  std::vector<std::string> sent;
  // Records of every header size, until the batch is full.
  for (size_t i = 0; !batch.Full(); ++i) {
    sent.push_back(
        std::string(i % 7 == 0 ? 70000 : 20 + i * 37 % 300, static_cast<char>('a' + i % 26)));
    batch.AddBinaryWith([&](std::string& buf) { buf += sent.back(); });
    ASSERT_EQ(drained.size() + batch.Buffer().size(), batch.Bytes());
    ASSERT_LT(batch.Buffer().size(), FrameBatch::kSliceBytes + 70020) << "a full slice kept";
  }
  EXPECT_GT(calls, 8u);
  EXPECT_EQ(unframe(drained + batch.Buffer()), sent);

  // A frame too large for one write stays whole in the batch; after Clear it counts afresh.
  batch.Clear();
  drained.clear();
  batch.AddBinary("head");
  batch.AddBinary(std::string(FrameBatch::kFullBytes, 'L'));
  EXPECT_TRUE(drained.empty());
  EXPECT_EQ(unframe(batch.Buffer()),
            (std::vector<std::string>{"head", std::string(FrameBatch::kFullBytes, 'L')}));
  EXPECT_TRUE(batch.Full());
  batch.Clear();
  EXPECT_EQ(batch.Bytes(), 0u);
  EXPECT_FALSE(batch.Full());
}

}  // namespace
}  // namespace net
