// The Mimecast adapter: every 30 seconds it reads one window of the account's audit events,
// page by page, from the end of the last complete window less the overlap up to now, and
// ships the events not shipped before. A failure is either fatal (a refused request, which
// stops the adapter) or transient: the window is read again after a back-off, until 30
// minutes of failures without one complete window stop the adapter.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/mimecast/mimecast.h"
#include "adapters/saas/mimecast/retry.h"
#include "base/durations.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/id_map.h"
#include "support/polling/launch.h"
#include "support/polling/records.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"
#include "support/polling/token_cache.h"
#include "support/polling/windowed.h"
#include "support/utils/dict.h"
#include "support/vendorerr/read_body.h"

namespace vrx_mimecast {
namespace {

// One task, launched by Start, does the polling: it waits, reads a window with makeOneRequest and
// ships what that returned. A window takes a bearer token from tokens_, posts for page after page
// through fetchAuditPage, decodes each answer strictly and keeps the events whose ids dedupe_ does
// not know. lastComplete_, retryAt_, backoff_ and streak_ carry the outcome from one window to the
// next. Only a window without an error moves lastComplete_ on and resets the other three, so a
// failed stretch is read again. Waits and requests during a failure streak are cut to what is left
// of its budget.
constexpr std::string_view kDefaultBaseURL = "https://api.services.mimecast.com";
constexpr std::string_view kAuditPath = "/api/audit/get-audit-events";
constexpr base::Duration kPollInterval = std::chrono::seconds(30);
constexpr base::Duration kDefaultOverlap = std::chrono::minutes(30);
constexpr base::Duration kTokenMargin = std::chrono::seconds(60);
constexpr base::Duration kDefaultTokenLife = std::chrono::seconds(300);
// With the 100 events asked for per page, 2000 pages bound a window at about 200,000 events.
constexpr int kPageCap = 2000;
// makeOneRequest looks up "id" and "eventTime" without checking, so both must stay in this list.
constexpr std::string_view kEventFields[] = {"id",        "auditType", "user",
                                             "eventTime", "eventInfo", "category"};
// Codes that no retry can mend, even when the vendor calls them retryable.
constexpr std::string_view kPermanentCodes[] = {
    "app_forbidden",       "invalid_grant",        "invalid_client",           "service_denied",
    "invalid_credentials", "invalid_access_token", "invalid_client_identifier"};

// Retryable starts out false, so an error that does not carry the flag counts as permanent.
struct ErrorDetail {
  std::string Code, Message;
  bool Retryable = false;
};

// Fail holds one inner list per entry of the answer's fail array. An inner list may be empty, and
// its presence alone still makes the window incomplete.
struct AuditPage {
  std::vector<base::Object> Events;  // the six fields of each
  std::string Next;
  std::vector<std::vector<ErrorDetail>> Fail;
};

// The text member, "" when absent or null; false when it holds another type.
bool TextMember(const base::Object& o, std::string_view key, std::string& out) {
  const base::Value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// Absent, null and wrongly typed members all give nullptr, but only a wrong type clears ok.
// Nothing here sets ok back to true, so a caller can chain lookups and test the flag once at the
// end.
const base::Object* ObjectMember(const base::Object& o, std::string_view key, bool& ok) {
  const base::Value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) ok = false;
  return v->is_object() ? &v->get_object() : nullptr;
}

const base::Array* ArrayMember(const base::Object& o, std::string_view key, bool& ok) {
  const base::Value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) ok = false;
  return v->is_array() ? &v->get_array() : nullptr;
}

// Lenient about what is missing, strict about types: one member of the wrong type rejects the
// whole page, including events already decoded. {"data":[{"id":"a"}]} gives one event whose other
// five fields are "", while {"data":[{"id":7}]} is an error.
base::Expected<AuditPage> DecodePage(std::string_view body) {
  TRY_ASSIGN(const base::Value doc, base::ParseJSON(body));
  if (!doc.is_object()) {
    return base::Errorf("a JSON {} is not an object", base::KindName(doc));
  }
  bool ok = true;
  AuditPage page;
  const base::Object& o = doc.get_object();
  if (const base::Object* meta = ObjectMember(o, "meta", ok)) {
    if (const base::Object* p = ObjectMember(*meta, "pagination", ok)) {
      ok = ok && TextMember(*p, "next", page.Next);
    }
  }
  if (const base::Array* data = ArrayMember(o, "data", ok)) {
    for (const base::Value& v : *data) {
      if (!v.is_object()) {
        ok = false;
        break;
      }
      base::Object event;
      for (std::string_view key : kEventFields) {
        std::string text;
        ok = ok && TextMember(v.get_object(), key, text);
        // Written even when the member is absent, so each decoded event has all six keys.
        event[key] = text;
      }
      page.Events.push_back(std::move(event));
    }
  }
  if (const base::Array* fail = ArrayMember(o, "fail", ok)) {
    for (const base::Value& f : *fail) {
      // The list is added before the entry is looked at, so a null entry leaves an empty list
      // behind. That marks the window as failed, but as a transient failure, since no permanent
      // error is in it.
      std::vector<ErrorDetail>& errors = page.Fail.emplace_back();
      if (!f.is_object()) {
        ok = ok && f.is_null();
        continue;
      }
      const base::Array* list = ArrayMember(f.get_object(), "errors", ok);
      for (size_t i = 0; list && i < list->size(); ++i) {
        const base::Value& e = (*list)[i];
        if (!e.is_object()) {
          ok = false;
          break;
        }
        ErrorDetail& d = errors.emplace_back();
        ok = ok && TextMember(e.get_object(), "code", d.Code) &&
             TextMember(e.get_object(), "message", d.Message);
        if (const base::Value* r = e.get_object().if_contains("retryable"); r && !r->is_null()) {
          ok = ok && r->is_bool();
          d.Retryable = r->is_bool() && r->get_bool();
        }
      }
    }
  }
  if (!ok) return base::Error("the answer does not have the audit-events shape");
  return page;
}

// Any error that is not retryable, or carries a code no retry can mend.
bool HasPermanentFailure(const AuditPage& page) {
  // One permanent error among several retryable ones is enough. An error marked retryable with the
  // code invalid_grant is permanent too; lists without errors are not.
  for (const auto& errors : page.Fail) {
    for (const ErrorDetail& e : errors) {
      if (!e.Retryable) return true;
      for (std::string_view code : kPermanentCodes) {
        if (e.Code == code) return true;
      }
    }
  }
  return false;
}

// Two notations are tried in turn; when neither fits, the error returned is that of the second.
base::Expected<base::SysTime> ParseEventTime(std::string_view text) {
  if (base::Expected<base::SysTime> t = base::ParseRFC3339BasicOffset(text)) return *t;
  return base::ParseRFC3339(text);
}

// Cutting the fraction off a window's end loses nothing: a window ended at 12:00:07 instead of
// 12:00:07.9 is followed by one that starts before 12:00:07.
base::SysTime WholeSeconds(base::SysTime t) { return base::FromUnixSeconds(base::UnixSeconds(t)); }

// Returned only once the stop is set, which is why reportPollFailure never logs it.
base::Error Cancelled() { return base::Error(base::ErrCancelled); }

// The polling state has no lock because only the collection task touches it; Start and Close reach
// that task through rt_.
class MimecastAdapter final : public utils::VRXClient {
 public:
  // The initializers of overlap_ and interval_ read conf_, so conf_ must stay declared before
  // them. The 30-minute fallback is not reached through NewMimecastAdapterWithSink, which refuses
  // a bad overlap beforehand.
  MimecastAdapter(MimecastConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        overlap_(ResolveOverlapPeriod(conf_.OverlapPeriod).value_or(kDefaultOverlap)),
        interval_(conf_.PollInterval > base::Duration{0} ? conf_.PollInterval : kPollInterval),
        http_(polling::VendorHTTP()),
        tokens_([this](const base::Context& ctx) { return mintToken(ctx); }, base::Duration{0},
                kDefaultTokenLife),
        rt_(conf_.ClientOptions, std::move(sink), clock) {
    // The request paths begin with a slash, so trailing ones are removed here: "host/x//" becomes
    // "host/x".
    baseURL_ = conf_.BaseURL.empty() ? std::string(kDefaultBaseURL) : conf_.BaseURL;
    while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
    secrets_ = {conf_.ClientSecret};
  }

  void Start() {
    rt_.Start({[this] {
      // The wait comes first, so the first request leaves one poll interval after the start.
      while (waitForNextPoll()) {
        Window w = makeOneRequest();
        // Records are shipped whether or not the window failed. A refused record ends the loop,
        // and with it the collection.
        if (!ship(w.Records)) break;
      }
      rt_.Log().Debug("fetching of " + baseURL_ + " events exiting");
    }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  // Err and Records can both be filled. Start reads Records alone, because makeOneRequest has
  // already acted on the error.
  struct Window {
    std::vector<base::Object> Records;
    std::optional<base::Error> Err;
  };

  base::SysTime now() const { return rt_.GetClock().Now(); }
  std::string text(base::SysTime t) const { return base::FormatRFC3339BasicOffset(t); }

  // Ships in order and gives up at the first refusal, leaving the later records untried. An empty
  // list counts as success.
  bool ship(std::vector<base::Object>& records) {
    polling::Shipper shipper = rt_.MakeShipper();
    for (base::Object& r : records) {
      if (!shipper.ShipJSON(std::move(r))) return false;
    }
    return true;
  }

  // One window: its new events, also when it failed, and how it ended.
  Window makeOneRequest() {
    Window w;
    if (!waitForRetry()) {
      w.Err = Cancelled();
      return w;
    }
    // Taken after the retry wait, so that a window delayed by a back-off still reaches up to the
    // present.
    const base::SysTime end = WholeSeconds(now());
    // Fixed at the first attempt, so failures before the first complete window do not move the
    // start forward. With a 30-minute overlap and a first attempt at 12:00, a retry at 12:10 still
    // reads from 11:30; once that one completes, the next window starts at 11:40.
    if (!initialStart_) initialStart_ = end - overlap_;
    base::SysTime start = lastComplete_ ? *lastComplete_ - overlap_ : *initialStart_;
    const base::SysTime floor = end - polling::kCatchUpFloor;
    // Last complete window 23h50m ago, overlap 30 minutes: the start would lie 24h20m back and is
    // cut to 24h without a warning, as only overlap goes. Had it ended 25 hours ago, an hour never
    // read would be lost, and the warning says so.
    if (start < floor) {
      // Cutting only the overlap loses nothing that was not read before.
      if (!lastComplete_ || *lastComplete_ < floor) {
        rt_.Log().Warn(fmt::format(
            "mimecast unread range {}..{} truncated to the maximum 24h recovery window; older "
            "records may be missed",
            text(start), text(floor)));
      }
      start = floor;
    }
    const std::string startText = text(start), endText = text(end);
    const std::string auditURL = baseURL_ + std::string(kAuditPath);

    base::Expected<std::string> token = getAuthToken();
    if (!token) {
      w.Err = base::Wrapf(std::move(token).error(), "mimecast auth: {}");
      reportPollFailure(*w.Err);
      return w;
    }
    // usedTokens detects page tokens that come round again, and seen holds the ids first met in
    // this window. seen is kept apart from dedupe_ until the loop is over.
    std::set<std::string> usedTokens, seen;
    std::string pageToken;
    bool reauthAllowed = true;
    int pagesRead = 0;
    size_t eventsRead = 0;
    std::optional<base::SysTime> oldest;
    const int64_t endSeconds = base::UnixSeconds(end);
    for (int page = 0;;) {
      // Reaching the cap is an error, so lastComplete_ stays where it is, while the events
      // gathered up to here are still returned.
      if (page >= kPageCap) {
        w.Err = base::Errorf(
            "mimecast pagination hit the {} page cap for window {}..{}; the remainder of this "
            "window was not read",
            kPageCap, startText, endText);
        break;
      }
      rt_.Log().Debug(fmt::format("requesting from {} start {} end {} page {}", auditURL, startText,
                                  endText, page));
      base::Expected<AuditPage> got =
          fetchAuditPage(auditURL, *token, startText, endText, pageToken);
      // A 401 may only mean that the cached token has lapsed, so one refresh per window is
      // allowed. A second 401 falls through to the general error branch and ends the window.
      if (!got && got.error().Status() == 401 && reauthAllowed) {
        tokens_.Invalidate(*token);
        // Counts the 401 towards the failure budget, so the wait and the requests that follow are
        // already limited by it.
        streak_.Fail(got.error(), now());
        if (const RequestFailure* f = got.error().As<RequestFailure>();
            f && f->RetryAt && (!retryAt_ || *f->RetryAt > *retryAt_)) {
          // The retry time only moves later here: a server time before the one already set is
          // ignored.
          retryAt_ = f->RetryAt;
        }
        if (retryAt_ && *retryAt_ > now()) {
          rt_.Log().Warn("mimecast authentication refresh delayed by server retry deadline");
        }
        // Comes before getAuthToken, so the token request also respects the retry time the server
        // gave.
        if (!waitForRetry()) {
          w.Err = Cancelled();
          break;
        }
        token = getAuthToken();
        if (!token) {
          w.Err = base::Wrapf(std::move(token).error(), "mimecast re-auth: {}");
          break;
        }
        reauthAllowed = false;
        continue;  // the same page with the new token
      }
      if (!got) {
        w.Err = std::move(got).error();
        break;
      }
      for (const auto& errors : got->Fail) {
        for (const ErrorDetail& e : errors) {
          rt_.Log().Warn(
              fmt::format("mimecast api reported a failure alongside a 200: {}: {} "
                          "(retryable={})",
                          e.Code, e.Message, e.Retryable));
        }
      }
      for (base::Object& event : got->Events) {
        std::string id(event.at("id").get_string());
        // Events without an id are told apart by what they hold.
        if (id.empty()) id = polling::ContentHash(base::Value(event));
        // A known event is not shipped again, but its mark is renewed with this window's end, so
        // it stays known while overlapping windows keep returning it.
        if (dedupe_.Contains(id)) {
          dedupe_.Add(id, endSeconds);
          continue;
        }
        // The same event can turn up twice within a window, for instance on two pages.
        if (seen.count(id)) continue;
        const std::string when(event.at("eventTime").get_string());
        base::Expected<base::SysTime> at = ParseEventTime(when);
        if (!at) {
          rt_.Log().Warn(
              fmt::format("unparseable eventTime {}: {}", base::Quote(when), at.error().Text()));
          // The event still ships with its original time text. Taking the window's end as its time
          // keeps it from looking old in the lateness check.
          at = end;
        }
        // Known events were skipped above, so this is the oldest of the new ones only.
        if (!oldest || *at < *oldest) oldest = *at;
        seen.insert(std::move(id));
        w.Records.push_back(std::move(event));
      }
      pagesRead = page + 1;
      eventsRead += got->Events.size();
      // Tested after the page's events were taken, so those that came with the failure still ship.
      // The window is then read again, and dedupe_ drops the ones already sent.
      if (!got->Fail.empty()) {
        w.Err = MakeFailure("mimecast api returned an incomplete fail[] response",
                            HasPermanentFailure(*got));
        break;
      }
      if (got->Next.empty()) break;
      // Catches a repeat at any distance: tokens A, B, A stop at the second A, where paging would
      // otherwise circle until the page cap.
      if (!usedTokens.insert(got->Next).second) {
        w.Err = base::Error(
            "mimecast pagination token did not advance or cycled; stopping this window early");
        break;
      }
      pageToken = std::move(got->Next);
      ++page;
    }
    // Done for failed windows as well, because their records ship too; without it the next attempt
    // would ship them twice.
    for (const std::string& id : seen) dedupe_.Add(id, endSeconds);
    // The marks are window ends and the cutoff is this window's start, so ids returned just now
    // lie beyond it.
    dedupe_.Prune(start);
    rt_.Log().Debug(fmt::format("mimecast window {}..{}: {} pages, {} records, {} new, {} tracked",
                                startText, endText, pagesRead, eventsRead, w.Records.size(),
                                dedupe_.Size()));
    // In a first window or after failures, old events are expected because the window reaches back
    // over unread time, so their age says nothing about late arrival.
    if (lastComplete_ && !streak_.Failing()) warnIfNearWindowEdge(oldest);
    // A window that finished only after a stop or a spent budget does not count as complete. This
    // has to precede the resets below, which would wipe out the streak.
    if (!w.Err && stopOnFailureDeadline()) w.Err = Cancelled();
    if (w.Err) {
      reportPollFailure(*w.Err);
    } else {
      // The only place where progress is recorded: after any error the next window starts from the
      // same earlier point.
      lastComplete_ = end;
      retryAt_.reset();
      backoff_.Reset();
      streak_.Reset();
    }
    return w;
  }

  // Warns from four fifths of the overlap on. With 30 minutes the limit is 24: a new event 23
  // minutes old passes silently, one 25 minutes old is reported.
  void warnIfNearWindowEdge(std::optional<base::SysTime> oldest) {
    if (!oldest) return;
    const base::Duration lag = now() - *oldest;
    if (lag < overlap_ / 5 * 4) return;
    rt_.Log().Warn(fmt::format(
        "mimecast records are arriving {} after their eventTime, close to the {} overlap_period; "
        "raise overlap_period or events will start being missed entirely",
        base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(lag)),
        base::FormatDuration(overlap_)));
  }

  base::Expected<AuditPage> fetchAuditPage(const std::string& url, const std::string& token,
                                           const std::string& start, const std::string& end,
                                           const std::string& pageToken) {
    // Checked before each page, so a long window can end between pages.
    if (stopOnFailureDeadline()) return Cancelled();
    base::Object pagination{{"pageSize", 100}};
    // The first page is requested without a pageToken member; later ones send the text from the
    // previous answer's "next".
    if (!pageToken.empty()) pagination["pageToken"] = pageToken;
    base::Object range{{"startDateTime", start}, {"endDateTime", end}};
    base::Value body(base::Object{{"meta", base::Object{{"pagination", std::move(pagination)}}},
                                  {"data", base::Array{base::Value(std::move(range))}}});
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = url;
    req.Headers.Add("Authorization", "Bearer " + token);
    req.Headers.Add("Content-Type", "application/json");
    req.Body = base::WriteJSON(body, base::KeyOrder::kSorted);
    // Lets a body that broke off after a 200 be reported as a read failure; other failures keep
    // their own error.
    int head = 0;
    base::Expected<net::HTTPResponse> resp =
        vendorerr::ReadBody(requestContext(), http_, req, SIZE_MAX, &head);
    if (!resp && head == 200) {
      return base::Wrapf(std::move(resp).error(), "mimecast api read body: {}");
    }
    if (!resp) return std::move(resp).error();
    // makeOneRequest recognises a 401 by this failure's Status() and refreshes the token.
    if (resp->Status != 200) return HTTPFailure(resp->Status, resp->Headers, false, now());
    base::Expected<AuditPage> page = DecodePage(resp->Body);
    if (!page) return base::Wrapf(std::move(page).error(), "mimecast api invalid json: {}");
    return page;
  }

  // Asks the cache, which calls mintToken when it needs a new token. The budget check comes first,
  // so a spent streak triggers no further token request.
  base::Expected<std::string> getAuthToken() {
    if (stopOnFailureDeadline()) return Cancelled();
    return tokens_.Get(requestContext());
  }

  base::Expected<polling::MintedToken> mintToken(const base::Context& ctx) {
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = baseURL_ + "/oauth/token";
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.Body = net::EncodeQuery({{"client_id", {conf_.ClientID}},
                                 {"client_secret", {conf_.ClientSecret}},
                                 {"grant_type", {"client_credentials"}}});
    TRY_ASSIGN(net::HTTPResponse resp, vendorerr::ReadBody(ctx, http_, req));
    if (resp.Status != 200) return HTTPFailure(resp.Status, resp.Headers, true, now());
    // The answer is not quoted: it holds the token when it is one.
    base::Expected<base::Value> parsed = base::ParseJSON(resp.Body);
    if (!parsed) return base::Error("mimecast oauth response invalid json");
    const base::Value& doc = *parsed;
    std::string token;
    int64_t expiresIn = 0;
    if (!doc.is_object() || !TextMember(doc.get_object(), "access_token", token)) {
      return base::Error("mimecast oauth response is not a token answer");
    }
    // Missing, null, zero and negative values all lead to the default life of 300 seconds; a
    // string or a fraction is an error.
    if (const base::Value* e = doc.get_object().if_contains("expires_in"); e && !e->is_null()) {
      if (e->is_int64()) {
        expiresIn = e->get_int64();
      } else if (e->is_uint64()) {
        // Clamped before the cast: a larger value could turn negative and be mistaken for a
        // missing one.
        expiresIn = static_cast<int64_t>(std::min<uint64_t>(e->get_uint64(), INT64_MAX));
      } else {
        return base::Error("mimecast oauth response expires_in is not a whole number");
      }
    }
    // Also covers an answer without the member, since TextMember accepts absence and leaves the
    // text empty.
    if (token.empty()) return base::Error("mimecast oauth response carried no access_token");
    // The cache keeps a token for exactly the life given, so the margin is taken off here; a
    // token that lives no longer than the margin is fetched anew every time.
    const base::Duration life =
        expiresIn > 0 ? base::Seconds(uint64_t(expiresIn)) : kDefaultTokenLife;
    // An expires_in of 1800 is cached for 1740 seconds, a missing one for 240, and one of 45 for
    // 0.
    return polling::MintedToken{std::move(token),
                                life > kTokenMargin ? life - kTokenMargin : base::Duration{0}};
  }

  // A child of the adapter's context that, during a failure streak, also ends with the budget.
  base::Context requestContext() const {
    // Outside a streak no budget applies. Within one, the timeout is what remains: 25 minutes into
    // a 30-minute budget, a request gets at most 5.
    if (!streak_.Failing()) return rt_.Ctx();
    return rt_.Ctx().WithTimeout(streak_.Cut(polling::kFailureBudget, now()));
  }

  // True when the adapter must stop: it is stopping, or the budget is spent (which stops it).
  bool stopOnFailureDeadline() {
    if (rt_.Stop().IsSet()) return true;
    if (!streak_.Spent(now())) return false;
    // Dereferenced unchecked: a spent streak must hold the failure that Fail recorded.
    const base::Error& last = *streak_.LastFailure();
    fatalPollFailure(
        base::Wrap(last, fmt::format("mimecast polling failed continuously for {}: {}",
                                     base::FormatDuration(polling::kFailureBudget), last.Text())));
    return true;
  }

  // The first fatal error wins: it sets the stop, and later ones return without being logged.
  void fatalPollFailure(const base::Error& err) {
    if (rt_.Stop().IsSet()) return;
    rt_.Stop().Set();
    rt_.Log().Error(err);
  }

  // Sorts a window's error: nothing once stopping, a stop when fatal, otherwise a retry time for
  // the next window.
  void reportPollFailure(const base::Error& err) {
    if (rt_.Stop().IsSet()) return;
    const RequestFailure* f = err.As<RequestFailure>();
    if (f && f->Fatal) {
      fatalPollFailure(err);
      return;
    }
    // Recorded before the budget check, so that a final "failed continuously" message quotes this
    // error and not an older one.
    streak_.Fail(err, now());
    if (stopOnFailureDeadline()) return;
    const base::SysTime t = now();
    // The later of back-off and server time applies: back-off until 12:00:10 and a server time of
    // 12:00:40 give 12:00:40. The rounding below affects only the log text.
    retryAt_ = t + backoff_.Next();
    if (f && f->RetryAt && *f->RetryAt > *retryAt_) retryAt_ = f->RetryAt;
    const auto wait = std::chrono::round<std::chrono::seconds>(*retryAt_ - t);
    rt_.Log().Warn(err.Text() + "; retrying in " + base::FormatDuration(wait));
  }

  // Waits for the poll interval, cut to the budget left; false when the adapter must stop.
  bool waitForNextPoll() {
    if (stopOnFailureDeadline()) return false;
    // The cut can end the wait early: with 10 seconds of budget left, a 30-second interval lasts
    // 10, and the check after it then stops the adapter.
    if (rt_.Stop().WaitFor(streak_.Cut(interval_, now()))) return false;
    return !stopOnFailureDeadline();
  }

  // Waits until the server's retry time, cut to the budget left; false when the adapter must
  // stop.
  bool waitForRetry() {
    // Loops because a wait cut to the budget may end before the retry time; each round tests the
    // stop and the budget before waiting again. An unset or past retry time returns at once.
    for (;;) {
      if (stopOnFailureDeadline()) return false;
      const base::SysTime t = now();
      if (!retryAt_ || *retryAt_ <= t) return true;
      if (rt_.Stop().WaitFor(streak_.Cut(*retryAt_ - t, t))) return false;
    }
  }

  MimecastConfig conf_;
  base::Duration overlap_, interval_;
  std::string baseURL_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  polling::TokenCache tokens_;
  // The collection task's own.
  std::optional<base::SysTime> initialStart_, lastComplete_, retryAt_;
  polling::Backoff backoff_{polling::kFirstBackoff, polling::kBackoffCap};
  polling::FailureStreak streak_{polling::kFailureBudget};
  polling::IdMap dedupe_;  // id -> end of the last window that returned it
  polling::Runtime rt_;    // last: its task ends before the members above go
};

}  // namespace

// "24h" is accepted; "0s", "-5m" and "25h" are refused. The upper limit is the one makeOneRequest
// cuts windows to, so a longer overlap could never take effect.
base::Expected<base::Duration> ResolveOverlapPeriod(const std::string& text) {
  if (text.empty()) return kDefaultOverlap;
  base::Expected<base::Duration> d = base::ParseDuration(text);
  if (!d) return base::Wrapf(std::move(d).error(), "overlap_period: {}");
  if (*d <= base::Duration{0}) {
    return base::Errorf("overlap_period must be positive, got {}", base::FormatDuration(*d));
  }
  if (*d > polling::kCatchUpFloor) {
    return base::Errorf("overlap_period must be at most {}, got {}",
                        base::FormatDuration(polling::kCatchUpFloor), base::FormatDuration(*d));
  }
  return *d;
}

// Reports the first problem found, in the order tested. The overlap is parsed only for its error;
// the value is discarded.
base::Expected<void> MimecastConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (ClientID.empty()) return base::Error("missing client id");
  if (ClientSecret.empty()) return base::Error("missing client secret");
  TRY(ResolveOverlapPeriod(OverlapPeriod));
  return {};
}

base::Expected<utils::Started> NewMimecastAdapterWithSink(const base::Context& ctx,
                                                          std::unique_ptr<utils::Sink> sink,
                                                          MimecastConfig conf) {
  // Without this check the constructor would quietly replace an unreadable overlap with 30
  // minutes. It must read conf before the move below.
  TRY(ResolveOverlapPeriod(conf.OverlapPeriod));
  return polling::Launch<MimecastAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewMimecastAdapter(const base::Context& ctx, MimecastConfig conf) {
  return NewMimecastAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_mimecast
