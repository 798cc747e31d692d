/*
 * Opens one event feed over HTTP, cuts its body into JSON values and hands each decoded item to
 * the consumer, while a second thread keeps the session alive. New starts the reader thread and
 * waits for the feed's answer; the reader starts the keeper and joins it when the feed ends. Both
 * watch one read context: a refresh that fails for good cancels it with a cause, which can become
 * the reason given in the last, fatal OnError. A feed that never opens is reported by New's result
 * alone, without a callback.
 */
#include "adapters/security/falconcloud/stream.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "adapters/security/falconcloud/splitter.h"
#include "base/durations.h"
#include "base/encoding.h"
#include "os/localtime.h"

namespace falconstream {
namespace {

using namespace std::chrono_literals;

// The largest whole number of seconds whose nine tenths, in nanoseconds, fit 63 bits.
constexpr int64_t kMaxInterval = 10'248'191'152;
constexpr size_t kDetailLimit = 512;

// Gives the time between refreshes, nine tenths of the interval: 1800 s becomes 1620 s, which
// leaves 180 s for retries. The range is tested first, as the product would overflow beyond
// kMaxInterval.
base::Expected<base::Duration> check(const Descriptor* d) {
  if (!d) return base::Error("no stream descriptor provided");
  if (!d->DataFeedURL) return base::Error("stream descriptor has no dataFeedURL");
  if (!d->HasSessionToken) return base::Error("stream descriptor has no sessionToken");
  if (!d->Token) return base::Error("stream descriptor has no sessionToken.token");
  if (!d->RefreshInterval)
    return base::Error("stream descriptor has no refreshActiveSessionInterval");
  const int64_t i = *d->RefreshInterval;
  if (i < 1 || i > kMaxInterval) {
    return base::Error("stream descriptor carries an unusable refreshActiveSessionInterval: " +
                       std::to_string(i));
  }
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(i * 900'000'000));
}

// "Mon, 02 Jan 2006 15:04:05 -0700" in local time.
std::string dateHeader(base::SysTime now) {
  // The table starts at Thu because day 0, 1970-01-01, was a Thursday. Earlier days need the
  // second % 7: day -1 gives 6, Wed.
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const base::CivilTime c = os::ToLocal(now);
  const int64_t days = base::DaysFromCivil(c.Year, c.Month, c.Day);
  const int off = c.OffsetSeconds;
  const int a = off < 0 ? -off : off;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}",
                     kDays[((days % 7) + 7) % 7], c.Day, kMonths[c.Month - 1], c.Year, c.Hour,
                     c.Minute, c.Second, off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

// The first 512 bytes of an error answer on one line.
std::string detailOf(std::string_view body) {
  const std::string text = base::ToValidUTF8(body.substr(0, kDetailLimit), "");
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      gap = true;
      continue;
    }
    // A run of white space becomes one space, written only when another character follows, so
    // neither end of the text has any.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Status 0 stands for an error that carries no HTTP status. Other statuses below 500, except 429,
// end the attempts at once.
bool retryable(const base::Error& e) {
  const int s = e.Status();
  return s == 0 || s >= 500 || s == 429;
}

}  // namespace

base::Error DataFeedError(int status, const std::string& detail) {
  std::string text = "unexpected status " + std::to_string(status);
  if (!detail.empty()) text += ": " + detail;
  return base::Error(text).WithStatus(status);
}

// A key that is absent or of the wrong kind is left unset without an error; the check made by New
// later names the one it misses.
Descriptor Descriptor::FromJSON(const base::Object& o) {
  Descriptor d;
  if (const base::Value* v = o.if_contains("dataFeedURL"); v && v->is_string()) {
    d.DataFeedURL = std::string(v->get_string());
  }
  if (const base::Value* v = o.if_contains("refreshActiveSessionURL"); v && v->is_string()) {
    d.RefreshURL = std::string(v->get_string());
  }
  if (const base::Value* v = o.if_contains("refreshActiveSessionInterval");
      v && (v->is_int64() || v->is_uint64())) {
    d.RefreshInterval = v->is_int64() ? v->get_int64()
                                      : static_cast<int64_t>(std::min<uint64_t>(
                                            v->get_uint64(), static_cast<uint64_t>(INT64_MAX)));
  }
  if (const base::Value* v = o.if_contains("sessionToken"); v && v->is_object()) {
    d.HasSessionToken = true;
    if (const base::Value* t = v->get_object().if_contains("token"); t && t->is_string()) {
      d.Token = std::string(t->get_string());
    }
  }
  return d;
}

struct StreamingHandle::Shared {
  explicit Shared(const base::Context& ctx) : read(ctx) {}
  base::CancelSource read;  // the feed request, the refreshes and the reader
  SessionRefresher* client = nullptr;
  std::string appId;
  Consumer consumer;
  std::unique_ptr<net::HTTPClient> ownHTTP;
  net::HTTPClient* http = nullptr;
  base::Duration period{0};
  std::thread reader;
  std::thread keeper;  // started and joined by the reader

  std::mutex mu;
  std::condition_variable cv;
  bool opened = false, done = false;
  std::optional<base::Error> openErr;

  base::Expected<void> refresh(base::Duration base);
  void keep(base::Duration period);
  void readFeed(net::HTTPRequest req);
};

// Makes up to six calls with doubling waits between them. For a base of 180 s the waits are 5.625,
// 11.25, 22.5, 45 and 90 s, 174.375 s in all, so they fit in the tenth of the interval that keep
// leaves. When the context ends during a wait, the last failure is returned.
base::Expected<void> StreamingHandle::Shared::refresh(base::Duration base) {
  const base::Context& ctx = read.GetContext();
  base::Duration wait = base / 32;
  for (int call = 1;; ++call) {
    base::Expected<void> r = client->RefreshActiveStreamSession(ctx, appId);
    if (r) return {};
    if (call == 6 || !retryable(r.error())) return r;
    if (!ctx.Sleep(wait)) return r;
    wait = wait * 2;
  }
}

void StreamingHandle::Shared::keep(base::Duration period) {
  const base::Context& ctx = read.GetContext();
  while (ctx.Sleep(period)) {
    if (base::Expected<void> r = refresh(period / 9); !r) {
      // Cancelling with a cause stops the feed request and lets readFeed tell this end from an
      // ordinary close.
      read.Cancel(base::Wrapf(r.error(), "refresh active stream session: {}"));
      return;
    }
  }
}

void StreamingHandle::Shared::readFeed(net::HTTPRequest req) {
  const base::Context& ctx = read.GetContext();
  Splitter splitter;
  int status = 0;
  std::string detail;
  bool stopped = false;  // by the consumer
  // An error returned from here ends the whole feed, so an item that can't be decoded is only
  // reported and skipped. The context is tested for each value because one piece may hold many.
  auto onValue = [&](std::string_view raw) -> base::Expected<void> {
    base::Expected<base::Value> v = base::ParseJSON(raw);
    if (!v) return v.error();  // not JSON: the stream is broken
    base::Expected<EventItem> item = DecodeItem(std::move(*v));
    if (!item) {
      consumer.OnError({false, item.error()});
      return {};
    }
    // A member of the wrong kind is left out of the event; the item still goes, with its raw
    // value whole.
    for (const base::Error& dropped : item->Dropped) consumer.OnError({false, dropped});
    item->Dropped.clear();
    if (ctx.Done()) return *ctx.Err();
    if (!consumer.OnItem(std::move(*item))) {
      stopped = true;
      return base::Error(base::ErrCancelled);
    }
    return {};
  };
  net::BodyOptions body;
  body.OnResponse = [&](const net::HTTPResponse& head) -> base::Expected<void> {
    status = head.Status;
    if (status >= 200 && status < 300) {
      // The session needs refreshing only once the feed is accepted, so a refused request never
      // has a keeper to join.
      keeper = std::thread([this] { keep(period); });
      std::lock_guard<std::mutex> lock(mu);
      opened = true;
      cv.notify_all();
    }
    return {};
  };
  body.OnData = [&](std::string_view piece) -> base::Expected<void> {
    if (status < 200 || status >= 300) {
      // Keeps at most kDetailLimit bytes: with 500 gathered, the next piece adds no more than 12.
      detail.append(piece.substr(0, kDetailLimit - std::min(kDetailLimit, detail.size())));
      return {};
    }
    return splitter.Feed(piece, onValue);
  };
  base::Expected<net::HTTPResponse> resp = http->Do(ctx, req, body);
  bool wasOpen;
  {
    std::lock_guard<std::mutex> lock(mu);
    wasOpen = opened;
    if (!opened) {
      openErr = resp ? DataFeedError(status, detailOf(detail)) : resp.error();
      openErr = base::Wrapf(*openErr, "open streaming connection: {}");
      cv.notify_all();
    }
  }
  if (!wasOpen) return;
  std::optional<base::Error> readErr;
  if (resp) {
    if (base::Expected<void> end = splitter.Finish(onValue); !end) readErr = end.error();
  } else if (!ctx.Done() && !stopped) {
    readErr = resp.error();
  }
  // The session keeper ends with the read context; its cause, if any, stays.
  std::optional<base::Error> cause = ctx.Err();
  // The cause is taken before this cancel, which would otherwise put its own in place. The cancel
  // also wakes a keeper asleep between refreshes, so the join doesn't wait out the period.
  read.Cancel();
  if (keeper.joinable()) keeper.join();
  // A read error found above wins; a plain cancellation is no reason worth reporting.
  if (!readErr && cause && !cause->Is(base::ErrCancelled)) readErr = cause;
  base::Error final = base::Error(ErrStreamingConnectionClosed);
  if (readErr) {
    final = base::Join({final, *readErr});
    final =
        base::Wrap(final, std::string(ErrStreamingConnectionClosed.text) + ": " + readErr->Text());
  }
  // The last callback of the stream, made after the keeper has been joined.
  consumer.OnError({true, final});
  std::lock_guard<std::mutex> lock(mu);
  done = true;
  cv.notify_all();
}

StreamingHandle::StreamingHandle(const base::Context& parent)
    : cancel_(parent), s_(std::make_unique<Shared>(cancel_.GetContext())) {}

// Blocks until the feed opens or fails. The client, and http when given, are borrowed and must
// outlive the handle; the descriptor is needed only during this call, as its URL and token are
// copied into the request.
base::Expected<std::unique_ptr<StreamingHandle>> StreamingHandle::New(
    const base::Context& parent, SessionRefresher* client, std::string appId,
    const Descriptor* stream, uint64_t offset, Consumer consumer, net::HTTPClient* http) {
  if (!client) return base::Error("no API client provided");
  TRY_ASSIGN(const base::Duration period, check(stream));
  std::unique_ptr<StreamingHandle> h(new StreamingHandle(parent));
  Shared& s = *h->s_;
  s.client = client;
  s.appId = std::move(appId);
  s.consumer = std::move(consumer);
  if (!http) {
    // The feed is one long answer: no whole-request limit.
    s.ownHTTP = std::make_unique<net::HTTPClient>(
        net::HTTPClientOptions{.DialTimeout = 10s, .Redirects = net::RedirectMode::kVet});
    http = s.ownHTTP.get();
  }
  s.http = http;
  s.period = period;
  net::HTTPRequest req;
  req.URL = *stream->DataFeedURL;
  // Joined with &, so the feed URL must already have a query. An offset of 0 is not sent.
  if (offset != 0) req.URL += "&offset=" + std::to_string(offset);
  req.Headers.Add("Accept", "application/json");
  req.Headers.Add("Authorization", "Token " + *stream->Token);
  req.Headers.Add("Connection", "Keep-Alive");
  req.Headers.Add("Date", dateHeader(parent.GetClock().Now()));
  // Everything the reader uses without the lock is set before this line. The reference stays good
  // because Shared is on the heap, owned by the handle.
  s.reader = std::thread([&s, req = std::move(req)]() mutable { s.readFeed(std::move(req)); });
  std::unique_lock<std::mutex> lock(s.mu);
  // There is no time limit here: the wait relies on readFeed setting one of the two once the
  // request is answered or fails.
  s.cv.wait(lock, [&] { return s.opened || s.openErr.has_value(); });
  if (s.openErr) {
    lock.unlock();
    s.reader.join();
    base::Error err = *s.openErr;
    h->cancel_.Cancel();
    return err;
  }
  return h;
}

void StreamingHandle::Wait() {
  // A callback runs on the reader thread, which can't join itself, so Wait returns at once there.
  if (s_->reader.joinable() && s_->reader.get_id() != std::this_thread::get_id()) {
    s_->reader.join();
  }
}

// Close comes first, or Wait could last as long as the feed. The reader must be joined before
// Shared goes, since destroying a joinable std::thread ends the program; for that reason the
// handle must not be destroyed from one of its own callbacks.
StreamingHandle::~StreamingHandle() {
  Close();
  Wait();
}

}  // namespace falconstream
