// One mailbox's collection: each cycle lists and fetches the messages of a window that reaches
// `overlap` behind the start of the last complete pass, reads the history from its cursor and,
// when due, takes the settings snapshots. The window and the cursor move only at the end of a
// complete pass, so a failed pass is read again whole and the de-duplicator keeps what was
// shipped from being shipped twice.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <utility>

#include "adapters/saas/gmail/adapter.h"
#include "base/durations.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "support/polling/retry.h"
#include "support/polling/shipper.h"
#include "support/utils/close_vrx.h"

namespace vrx_gmail {
namespace {

constexpr int kMaxPages = 10'000;
constexpr int64_t kHistoryPageSize = 500;
constexpr base::Duration kShipTimeout = std::chrono::seconds(10);
constexpr base::Duration kDrainTimeout = std::chrono::seconds(60);
constexpr base::Duration kStopBlockedProducers = std::chrono::seconds(10);
const std::vector<std::string> kHistoryTypes = {"messageDeleted", "labelAdded", "labelRemoved"};

// A text member, or an integer one written in decimal; empty otherwise.
std::string IDText(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  if (!v) return {};
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_int64()) return std::to_string(v->get_int64());
  return {};
}

// The message's internalDate when it is a positive whole number of milliseconds.
std::optional<uint64_t> InternalDate(const base::Object& msg) {
  const std::string text(base::TrimSpace(IDText(msg, "internalDate")));
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + static_cast<uint64_t>(c - '0');
  }
  if (ms == 0 || ms > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return ms;
}

// A refused credential: the mailbox cannot be read with it until someone fixes it. Token
// failures count only when the token endpoint refused the grant, so a timeout or a 503 during a
// routine renewal is tried again next cycle. withForbidden: a 403 that is no rate limit too.
bool CredentialsRejected(const base::Error& err, bool withForbidden) {
  if (err.As<TokenError>()) return IsCredentialRefusal(err);
  const HTTPError* h = err.As<HTTPError>();
  if (!h) return false;
  if (h->StatusCode == 401) return true;
  return withForbidden && h->StatusCode == 403 && !IsTransientError(err);
}

}  // namespace

MailboxCollector::MailboxCollector(GmailAdapter& a, Parts parts)
    : a_(a),
      target_(std::move(parts.Target)),
      tag_("gmail[" + target_.Address + "]"),
      ts_(std::move(parts.Tokens)),
      client_(a.BaseURL(), target_.UserID, *ts_, a.APIHTTP()),
      sink_(std::move(parts.Sink)),
      deduper_(std::move(parts.Deduper)),
      ownsDeduper_(parts.OwnsDeduper),
      api_(a.APIRoot()),
      stop_(a.Clock()),
      startDelay_(parts.StartDelay),
      since_(parts.Since) {}

MailboxCollector::~MailboxCollector() {
  RequestStop();
  {
    // The last owner may let go on this task's own thread, from the adapter's stopped signal:
    // the task touches nothing of its collector after that, so it is left to run out.
    std::lock_guard<std::mutex> lock(joinMu_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  }
  Join();
}

void MailboxCollector::Start() {
  std::lock_guard<std::mutex> lock(joinMu_);
  thread_ = std::thread([this] { run(); });
}

void MailboxCollector::Join() {
  std::lock_guard<std::mutex> lock(joinMu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void MailboxCollector::RequestStop() {
  if (stopRequested_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(watchdogMu_);
    stopAdmission_ = utils::StopBlockedProducersAfter(sink_, kStopBlockedProducers, a_.Clock());
  }
  stop_.Set();
  api_.Cancel();
}

base::Expected<void> MailboxCollector::Cleanup() {
  if (cleaned_.exchange(true)) return {};
  base::Expected<void> drained = sink_->Drain(kDrainTimeout);
  vrxclient::CloseResult closed = utils::CloseVRX(*sink_, a_.Conf().ClientOptions);
  if (ownsDeduper_ && deduper_) deduper_->Close();
  {
    std::lock_guard<std::mutex> lock(watchdogMu_);
    stopAdmission_.Stop();
  }
  if (!drained) return drained;
  return std::move(closed.Err);
}

void MailboxCollector::debug(const std::string& text) const { a_.Debug(text); }
void MailboxCollector::warn(const std::string& text) const { a_.Warn(text); }
void MailboxCollector::fail(base::Error err) const { a_.Fail(std::move(err)); }

void MailboxCollector::run() {
  if (startDelay_ <= base::Duration{0} || !stop_.WaitFor(startDelay_)) {
    do {
      runCycle();
    } while (!stop_.WaitFor(a_.Conf().PollInterval));
  }
  debug(tag_ + ": collection stopped");
  stopped_->Close();
  a_.TaskEnded();
}

void MailboxCollector::runCycle() {
  const GmailConfig& c = a_.Conf();
  if (c.CollectMessages) pollMessages();
  if (stop_.IsSet()) return;
  if (c.CollectHistory) pollHistory();
  if (stop_.IsSet()) return;
  const bool anySettings = c.CollectFilters || c.CollectForwarding || c.CollectSendAs ||
                           c.CollectDelegates || c.CollectImapPop || c.CollectVacation;
  const base::SysTime now = a_.Clock().Now();
  if (anySettings &&
      (lastSettings_ == base::SysTime{} || now - lastSettings_ >= c.SettingsPollInterval)) {
    pollSettings();
    lastSettings_ = a_.Clock().Now();
  }
}

bool MailboxCollector::seen(std::string_view kind, std::string_view value) {
  std::string key;
  key.reserve(target_.Address.size() + kind.size() + value.size() + 2);
  key.append(target_.Address).push_back('\0');
  key.append(kind).push_back('\0');
  key.append(value);
  return deduper_->CheckAndAdd(key);
}

void MailboxCollector::pollMessages() {
  const GmailConfig& c = a_.Conf();
  const base::SysTime cycle = a_.Clock().Now();
  const std::string trimmed(base::TrimSpace(c.Query));
  const std::string after = fmt::format("after:{}", base::UnixSeconds(since_ - c.Overlap));
  const std::string query = trimmed.empty() ? after : trimmed + " " + after;
  int fetched = 0, shipped = 0;
  std::string pageToken;
  for (int page = 0; page < kMaxPages; ++page) {
    if (stop_.IsSet()) return;
    ListMessagesParams p{query, pageToken, c.MaxResults, c.IncludeSpamTrash, c.LabelIDs};
    base::Expected<std::string> body = withRetry(
        "messages.list", [&](const base::Context& ctx) { return client_.ListMessages(ctx, p); });
    if (!body) return handlePermanent("messages.list", body.error());
    base::Expected<ListMessagesResponse> list = ParseListMessages(*body);
    if (!list) {
      return fail(WrapLast(std::move(list).error(), "{}: list parse error: {}", tag_));
    }
    for (const MessageRef& ref : list->Messages) {
      if (stop_.IsSet()) return;
      if (ref.ID.empty()) continue;
      base::Expected<std::string> msg = withRetry("messages.get", [&](const base::Context& ctx) {
        return client_.GetMessage(ctx, ref.ID, c.Format, c.MetadataHeaders);
      });
      if (!msg) {
        if (const HTTPError* h = msg.error().As<HTTPError>();
            h && h->StatusCode == 404 && !msg.error().As<TokenError>()) {
          debug(fmt::format("{}: message {} vanished before fetch; skipping", tag_, ref.ID));
          continue;
        }
        return handlePermanent("messages.get", msg.error());
      }
      base::Expected<std::optional<utils::Dict>> decoded = utils::UnmarshalCleanJSON(*msg);
      if (!decoded || !*decoded) {
        base::Error err = decoded ? base::Error("the message is null") : decoded.error();
        return fail(WrapLast(std::move(err), "{}: failed to parse message {}: {}", tag_, ref.ID));
      }
      ++fetched;
      if (seen("msg", ref.ID)) continue;
      base::Object payload = std::move(**decoded);
      const uint64_t ts = InternalDate(payload).value_or(base::UnixMillis(a_.Clock().Now()));
      if (!shipEvent("gmail_message", std::move(payload), ts)) return;
      ++shipped;
    }
    if (list->NextPageToken.empty()) break;
    pageToken = std::move(list->NextPageToken);
  }
  since_ = cycle;
  debug(fmt::format("{}: poll complete (fetched={} shipped={}) up to {}", tag_, fetched, shipped,
                    base::FormatRFC3339(since_)));
}

void MailboxCollector::fetchHistoryBaseline() {
  std::optional<utils::Dict> profile = fetchCapability(
      "getProfile", [&](const base::Context& ctx) { return client_.GetProfile(ctx); });
  if (!profile) return;
  std::string id = IDText(*profile, "historyId");
  if (id.empty()) {
    warn(tag_ + ": profile returned no historyId; will retry next cycle");
    return;
  }
  lastHistoryID_ = std::move(id);
  debug(tag_ + ": history baseline established at " + lastHistoryID_);
}

void MailboxCollector::pollHistory() {
  if (lastHistoryID_.empty()) return fetchHistoryBaseline();
  const std::string start = lastHistoryID_;
  std::string latest;
  int shipped = 0;
  std::string pageToken;
  for (int page = 0; page < kMaxPages; ++page) {
    if (stop_.IsSet()) return;
    ListHistoryParams p{start, pageToken, kHistoryPageSize, kHistoryTypes, ""};
    base::Expected<std::string> body = withRetry(
        "history.list", [&](const base::Context& ctx) { return client_.ListHistory(ctx, p); });
    if (!body) {
      if (const HTTPError* h = body.error().As<HTTPError>();
          h && h->StatusCode == 404 && !body.error().As<TokenError>()) {
        warn(tag_ + ": history cursor expired; re-baselining next cycle");
        lastHistoryID_.clear();
        return;
      }
      return handleCapabilityError("history.list", body.error());
    }
    base::Expected<std::optional<utils::Dict>> decoded = utils::UnmarshalCleanJSON(*body);
    if (!decoded || !*decoded) {
      base::Error err = decoded ? base::Error("the page is null") : decoded.error();
      return fail(WrapLast(std::move(err), "{}: history parse error: {}", tag_));
    }
    utils::Dict& answer = **decoded;
    if (std::string id = IDText(answer, "historyId"); !id.empty()) latest = std::move(id);
    if (base::Value* list = answer.if_contains("history"); list && !list->is_null()) {
      if (!list->is_array()) {
        return fail(base::Errorf("{}: history parse error: history is {}, not a list", tag_,
                                 base::KindName(*list)));
      }
      for (base::Value& member : list->get_array()) {
        if (stop_.IsSet()) return;
        if (!member.is_object()) continue;
        const std::string id = IDText(member.get_object(), "id");
        if (id.empty() || seen("history", id)) continue;
        if (!shipEvent("gmail_history", std::move(member.get_object()),
                       base::UnixMillis(a_.Clock().Now()))) {
          return;
        }
        ++shipped;
      }
    }
    pageToken = IDText(answer, "nextPageToken");
    if (pageToken.empty()) break;
  }
  if (!latest.empty()) lastHistoryID_ = std::move(latest);
  debug(fmt::format("{}: history poll complete (shipped={}) cursor={}", tag_, shipped,
                    lastHistoryID_));
}

base::Expected<std::string> MailboxCollector::withRetry(std::string_view op, const Call& call) {
  const GmailConfig& c = a_.Conf();
  const int attempts = static_cast<int>(c.MaxRetryAttempts);
  const polling::RetryLoop loop{
      .Settings = {c.RetryBaseDelay, c.MaxRetryDelay, attempts},
      .Transient = IsTransientError,
      .Stop = &stop_,
      .Slots = &a_.Slots(),
      .OnRetry = [&](int attempt, base::Duration wait, const base::Error& err) {
        warn(fmt::format("{}: {} transient error (attempt {}/{}), retrying in {}: {}", tag_, op,
                         attempt, attempts, base::FormatDuration(wait), err.Text()));
      }};
  base::Expected<std::string> body = polling::Retry(api_.GetContext(), loop, call);
  if (!body && polling::RetriesExhausted(body.error())) {
    return WrapLast(std::move(body).error(), "{} failed after {} attempts: {}", op, attempts);
  }
  return body;
}

void MailboxCollector::handlePermanent(std::string_view op, const base::Error& err) {
  if (IsCancellation(err)) return;
  fail(WrapLast(err, "{}: {} failed: {}", tag_, op));
  if (!CredentialsRejected(err, true)) return;
  fail(base::Error(fmt::format(
      "{}: credentials rejected for this mailbox. Verify the OAuth client / refresh token (or "
      "that domain-wide delegation grants the {} scope for subject {}), and that the Gmail API "
      "is enabled for the project",
      tag_, base::Quote(fmt::format("{}", fmt::join(a_.Conf().Scopes, ","))),
      base::Quote(target_.Address))));
  RequestStop();
}

void MailboxCollector::handleCapabilityError(std::string_view op, const base::Error& err) {
  if (IsCancellation(err)) return;
  if (CredentialsRejected(err, false)) {
    fail(WrapLast(err, "{}: {} failed (credentials rejected): {}", tag_, op));
    RequestStop();
    return;
  }
  warn(fmt::format("{}: {} unavailable, skipping this cycle: {}", tag_, op, err.Text()));
}

std::optional<utils::Dict> MailboxCollector::fetchCapability(std::string_view op,
                                                             const Call& call) {
  base::Expected<std::string> body = withRetry(op, call);
  if (!body) {
    handleCapabilityError(op, body.error());
    return std::nullopt;
  }
  base::Expected<std::optional<utils::Dict>> decoded = utils::UnmarshalCleanJSON(*body);
  if (!decoded || !*decoded) {
    base::Error err = decoded ? base::Error("the answer is null") : decoded.error();
    fail(WrapLast(std::move(err), "{}: {} parse error: {}", tag_, op));
    return std::nullopt;
  }
  return std::move(**decoded);
}

bool MailboxCollector::shipEvent(std::string_view eventType, base::Object payload,
                                 uint64_t timestampMs) {
  polling::Shipper shipper(*sink_, a_.Conf().ClientOptions, a_.Clock(), stop_,
                           {.FirstTimeout = kShipTimeout,
                            .Then = polling::ShipRule::AfterFull::kRepeat,
                            .RetryTimeout = kShipTimeout,
                            .Prefix = tag_ + ": ",
                            .StopOnFailure = false,
                            .Report = false});
  base::Expected<void> shipped =
      shipper.ShipJSON(std::move(payload), std::string(eventType), timestampMs);
  if (shipped) return true;
  const base::Error& err = shipped.error();
  // A window still full when the stop came is no failure of its own.
  const bool gaveUp = err.Is(vrxclient::ErrBufferFull) && stop_.IsSet();
  if (!gaveUp && !err.Is(vrxclient::ErrClientClosed)) {
    fail(WrapLast(err, "{}: Ship(): {}", tag_));
  }
  RequestStop();
  return false;
}

}  // namespace vrx_gmail
