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

namespace vrx_gmail {
namespace {

constexpr int kMaxPages = 10'000;
constexpr int64_t kHistoryPageSize = 500;
constexpr base::Duration kShipTimeout = std::chrono::seconds(10);
constexpr base::Duration kDrainTimeout = std::chrono::seconds(60);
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
      deduper_(std::move(parts.Deduper)),
      ownsDeduper_(parts.OwnsDeduper),
      startDelay_(parts.StartDelay),
      since_(parts.Since),
      rt_(a.Conf().ClientOptions, std::move(parts.Sink), a.APIRoot()) {}

polling::CloseOrder MailboxCollector::closeOrder() {
  // The adapter logs its own closing, and drains every mailbox side by side.
  return {.LogClosing = false, .DrainTimeout = kDrainTimeout, .AfterClose = [this] {
            if (ownsDeduper_ && deduper_) deduper_->Close();
          }};
}

void MailboxCollector::Start() {
  // The adapter's count is given back once this task has said it stopped. The task touches
  // nothing of its collector after that: the adapter, and this collector, may go from there.
  rt_.Stopped()->OnClose([&a = a_] { a.TaskEnded(); });
  rt_.Start({[this] {
    rt_.RunPolls({startDelay_, tag_ + ": collection stopped"}, [this] {
      runCycle();
      return std::optional<base::Duration>(a_.Conf().PollInterval);
    });
  }});
}

void MailboxCollector::runCycle() {
  const GmailConfig& c = a_.Conf();
  if (c.CollectMessages) pollMessages();
  if (rt_.Stop().IsSet()) return;
  if (c.CollectHistory) pollHistory();
  if (rt_.Stop().IsSet()) return;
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
    if (rt_.Stop().IsSet()) return;
    ListMessagesParams p{query, pageToken, c.MaxResults, c.IncludeSpamTrash, c.LabelIDs};
    base::Expected<std::string> body = withRetry(
        "messages.list", [&](const base::Context& ctx) { return client_.ListMessages(ctx, p); });
    if (!body) return handlePermanent("messages.list", body.error());
    base::Expected<ListMessagesResponse> list = ParseListMessages(*body);
    if (!list) {
      return rt_.Log().Error(WrapLast(std::move(list).error(), "{}: list parse error: {}", tag_));
    }
    for (const MessageRef& ref : list->Messages) {
      if (rt_.Stop().IsSet()) return;
      if (ref.ID.empty()) continue;
      base::Expected<std::string> msg = withRetry("messages.get", [&](const base::Context& ctx) {
        return client_.GetMessage(ctx, ref.ID, c.Format, c.MetadataHeaders);
      });
      if (!msg) {
        if (const HTTPError* h = msg.error().As<HTTPError>();
            h && h->StatusCode == 404 && !msg.error().As<TokenError>()) {
          rt_.Log().Debug(
              fmt::format("{}: message {} vanished before fetch; skipping", tag_, ref.ID));
          continue;
        }
        return handlePermanent("messages.get", msg.error());
      }
      base::Expected<std::optional<utils::Dict>> decoded = utils::UnmarshalCleanJSON(*msg);
      if (!decoded || !*decoded) {
        base::Error err = decoded ? base::Error("the message is null") : decoded.error();
        return rt_.Log().Error(
            WrapLast(std::move(err), "{}: failed to parse message {}: {}", tag_, ref.ID));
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
  rt_.Log().Debug(fmt::format("{}: poll complete (fetched={} shipped={}) up to {}", tag_, fetched,
                              shipped, base::FormatRFC3339(since_)));
}

void MailboxCollector::fetchHistoryBaseline() {
  std::optional<utils::Dict> profile = fetchCapability(
      "getProfile", [&](const base::Context& ctx) { return client_.GetProfile(ctx); });
  if (!profile) return;
  std::string id = IDText(*profile, "historyId");
  if (id.empty()) {
    rt_.Log().Warn(tag_ + ": profile returned no historyId; will retry next cycle");
    return;
  }
  lastHistoryID_ = std::move(id);
  rt_.Log().Debug(tag_ + ": history baseline established at " + lastHistoryID_);
}

void MailboxCollector::pollHistory() {
  if (lastHistoryID_.empty()) return fetchHistoryBaseline();
  const std::string start = lastHistoryID_;
  std::string latest;
  int shipped = 0;
  std::string pageToken;
  for (int page = 0; page < kMaxPages; ++page) {
    if (rt_.Stop().IsSet()) return;
    ListHistoryParams p{start, pageToken, kHistoryPageSize, kHistoryTypes, ""};
    base::Expected<std::string> body = withRetry(
        "history.list", [&](const base::Context& ctx) { return client_.ListHistory(ctx, p); });
    if (!body) {
      if (const HTTPError* h = body.error().As<HTTPError>();
          h && h->StatusCode == 404 && !body.error().As<TokenError>()) {
        rt_.Log().Warn(tag_ + ": history cursor expired; re-baselining next cycle");
        lastHistoryID_.clear();
        return;
      }
      return handleCapabilityError("history.list", body.error());
    }
    base::Expected<std::optional<utils::Dict>> decoded = utils::UnmarshalCleanJSON(*body);
    if (!decoded || !*decoded) {
      base::Error err = decoded ? base::Error("the page is null") : decoded.error();
      return rt_.Log().Error(WrapLast(std::move(err), "{}: history parse error: {}", tag_));
    }
    utils::Dict& answer = **decoded;
    if (std::string id = IDText(answer, "historyId"); !id.empty()) latest = std::move(id);
    if (base::Value* list = answer.if_contains("history"); list && !list->is_null()) {
      if (!list->is_array()) {
        return rt_.Log().Error(base::Errorf("{}: history parse error: history is {}, not a list",
                                            tag_, base::KindName(*list)));
      }
      for (base::Value& member : list->get_array()) {
        if (rt_.Stop().IsSet()) return;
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
  rt_.Log().Debug(fmt::format("{}: history poll complete (shipped={}) cursor={}", tag_, shipped,
                              lastHistoryID_));
}

base::Expected<std::string> MailboxCollector::withRetry(std::string_view op, const Call& call) {
  const GmailConfig& c = a_.Conf();
  const int attempts = static_cast<int>(c.MaxRetryAttempts);
  const polling::RetryLoop loop{
      .Settings = {c.RetryBaseDelay, c.MaxRetryDelay, attempts},
      .Transient = IsTransientError,
      .Stop = &rt_.Stop(),
      .Slots = &a_.Slots(),
      .OnRetry = [&](int attempt, base::Duration wait, const base::Error& err) {
        rt_.Log().Warn(fmt::format("{}: {} transient error (attempt {}/{}), retrying in {}: {}",
                                   tag_, op, attempt, attempts, base::FormatDuration(wait),
                                   err.Text()));
      }};
  base::Expected<std::string> body = polling::Retry(rt_.Ctx(), loop, call);
  if (!body && polling::RetriesExhausted(body.error())) {
    return WrapLast(std::move(body).error(), "{} failed after {} attempts: {}", op, attempts);
  }
  return body;
}

void MailboxCollector::handlePermanent(std::string_view op, const base::Error& err) {
  if (IsCancellation(err)) return;
  rt_.Log().Error(WrapLast(err, "{}: {} failed: {}", tag_, op));
  if (!CredentialsRejected(err, true)) return;
  rt_.Log().Error(base::Error(fmt::format(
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
    rt_.Log().Error(WrapLast(err, "{}: {} failed (credentials rejected): {}", tag_, op));
    RequestStop();
    return;
  }
  rt_.Log().Warn(fmt::format("{}: {} unavailable, skipping this cycle: {}", tag_, op, err.Text()));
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
    rt_.Log().Error(WrapLast(std::move(err), "{}: {} parse error: {}", tag_, op));
    return std::nullopt;
  }
  return std::move(**decoded);
}

bool MailboxCollector::shipEvent(std::string_view eventType, base::Object payload,
                                 uint64_t timestampMs) {
  polling::Shipper shipper = rt_.MakeShipper({.First = kShipTimeout,
                                              .Then = kShipTimeout,
                                              .Repeat = true,
                                              .Prefix = tag_ + ": ",
                                              .Report = false});
  base::Expected<void> shipped =
      shipper.ShipJSON(std::move(payload), std::string(eventType), timestampMs);
  if (shipped) return true;
  const base::Error& err = shipped.error();
  // A window still full when the stop came is no failure of its own.
  const bool gaveUp = err.Is(vrxclient::ErrBufferFull) && rt_.Stop().IsSet();
  if (!gaveUp && !err.Is(vrxclient::ErrClientClosed)) {
    rt_.Log().Error(WrapLast(err, "{}: Ship(): {}", tag_));
  }
  RequestStop();
  return false;
}

}  // namespace vrx_gmail
