// Reading one interval of one stream and proving it complete, page by page: each page costs a
// token request and a page request under the shared request budget, every URL is checked
// before the token goes with it, and a failure backs off on the scan that met it.
#include <algorithm>
#include <utility>

#include "adapters/identity/entraid/entraid_adapter.h"
#include "base/hash.h"

namespace vrx_entraid {
namespace {

using namespace std::chrono_literals;
using msgraph::SatAdd;

constexpr size_t kLookbackBatch = 256;
constexpr int64_t kMinute = 60'000'000'000;
constexpr base::Duration kMaxBackoff = 30s;

constexpr msgraph::PageTexts kTexts{
    .Shape =
        "response is not a valid page (missing value array, more than 1000 items, negative "
        "count or rejected nextLink)",
    .NoID = "item {} has no valid id",
    .NoTime = "item {} has no valid {} (got {})"};

// Keeps, in order, the times after now less a minute.
void retainMinute(std::deque<int64_t>& times, int64_t now) {
  while (!times.empty() && times.front() <= SatAdd(now, -kMinute)) times.pop_front();
}

bool hasID(const utils::Dict& item) {
  const base::Value* id = item.if_contains("id");
  return id && id->is_string() && !id->get_string().empty();
}

}  // namespace

std::string EntraIDAdapter::windowURL(const StreamRow& s, int64_t start, int64_t end) const {
  net::Values extra;
  if (!s.OrderBy.empty()) extra["$orderby"] = {std::string(s.OrderBy)};
  return msgraph::WindowURL(collection(s), s.TSField, start, end, extra);
}

// The counts are taken before validation, so they include items of pages that are then refused,
// and a page fetched again counts again.
std::optional<std::string> EntraIDAdapter::checkPage(const msgraph::Page& page,
                                                     const StreamRow& s) const {
  if (conf_.Lookback && conf_.Lookback->Observer) {
    observe({.Fetched = page.Items.size()});
    const auto invalid = static_cast<uint64_t>(std::count_if(
        page.Items.begin(), page.Items.end(), [](const auto& i) { return !hasID(i); }));
    if (invalid > 0) observe({.InvalidIDs = invalid});
  }
  return msgraph::CheckPage(page, collection(s), s.TSField, kTexts);
}

// Takes one slot for a token request and its page request together. All limits are tested before
// anything is charged, so a refusal costs nothing. The defaults fit each other: 2.5 s spacing
// allows 24 live requests a minute, 10 s allows 6 replays, and the global 2 s allows their sum of
// 30.
bool EntraIDAdapter::reserveRequest(bool replay, GraphRequests& b) {
  const int64_t t = now();
  if (t < b.RetryUntil || t < b.NextRequest) return false;
  retainMinute(b.LiveTimes, t);
  retainMinute(b.ReplayTimes, t);
  std::deque<int64_t>& times = replay ? b.ReplayTimes : b.LiveTimes;
  int64_t& next = replay ? b.ReplayNext : b.LiveNext;
  const base::Duration spacing = replay ? runtime_.ReplaySpacing : runtime_.LiveSpacing;
  const size_t budget = replay ? runtime_.ReplayBudget : runtime_.LiveBudget;
  if (t < next || times.size() >= budget) return false;
  // Callers compare this counter before and after a step to learn whether a request was spent.
  ++b.Issued;
  times.push_back(t);
  next = SatAdd(t, spacing.count());
  b.NextRequest = SatAdd(t, runtime_.GlobalSpacing.count());
  return true;
}

base::Expected<std::shared_ptr<const msgraph::Page>> EntraIDAdapter::requestPage(
    const std::string& url, bool replay, GraphRequests& budget, RequestFailure& failure,
    const StreamRow& s, const std::function<bool(const msgraph::Page&)>& extraCheck) {
  // A refused URL is found before any request and does not move the back-off.
  if (!msgraph::ValidContinuation(collection(s), url)) {
    return graph_.Fail(ErrPageInvalid,
                       "page URL refused: " + net::Url::Parse(url).value_or(net::Url()).Redacted());
  }
  const std::string stream(s.Name);
  // RetryAt holds back one scan, RejectedUntil all lanes of the stream. Neither uses up budget,
  // since both are tested before the reservation.
  if (now() < failure.RetryAt || now() < budget.RejectedUntil[stream]) {
    return base::Error(ErrBudgetYielded);
  }
  if (!reserveRequest(replay, budget)) return base::Error(ErrBudgetYielded);

  const base::Context& ctx = core_->Ctx();
  // A fresh token for every page; none is kept.
  msgraph::Answer<std::string> token = graph_.Token(ctx, tokenURL_, conf_.ClientID, scope_);
  base::Duration retryAfter = token.RetryAfter;
  // Set even when the token arrived: a requested pause applies to all streams and lanes, because
  // reserveRequest tests it first.
  if (retryAfter > 0s) budget.RetryUntil = SatAdd(now(), retryAfter.count());
  base::Expected<msgraph::Page> page = base::Error(ErrPageInvalid);
  if (token.Result) {
    if (retryAfter > 0s) return base::Error(ErrBudgetYielded);  // the request is spent
    msgraph::Answer<msgraph::Page> got = graph_.GetPage(
        ctx, url, *token.Result, [&](const msgraph::Page& p) { return checkPage(p, s); });
    retryAfter = got.RetryAfter;
    if (retryAfter > 0s) budget.RetryUntil = SatAdd(now(), retryAfter.count());
    page = std::move(got.Result);
  } else {
    page = std::move(token.Result).error();
  }
  // A cancelled request leaves here, before it can count as a failure or lengthen the back-off.
  if (auto err = ctx.Err()) return *err;
  if (page && !extraCheck(*page)) {
    page = graph_.Fail(ErrPageInvalid, "response page failed collection validation");
  }
  if (page) {
    failure.RetryAt = 0;
    failure.Delay = 0s;
    failure.Invalid.Reset();
    budget.Episode(stream).Reset();
    return std::make_shared<const msgraph::Page>(std::move(*page));
  }
  const base::Error err = page.error();
  if (err.Is(ErrCredentialsRejected)) {
    // Every lane of the stream holds off; the other streams go on.
    const int64_t hold = SatAdd(now(), std::max(pollInterval_, retryAfter).count());
    failure.RetryAt = hold;
    budget.RejectedUntil[stream] = hold;
    core_->Notify(err);
    return err;
  }
  if (err.Is(ErrTemporarilyUnavailable) || err.Is(ErrPageInvalid)) {
    // An invalid page concerns this scan's interval, so its streak lives in the scan;
    // unavailability concerns the stream and outlasts single scans.
    polling::FailureStreak& episode =
        err.Is(ErrPageInvalid) ? failure.Invalid : budget.Episode(stream);
    core_->RetryFailure(episode, err);
    // The delays run 1, 2, 4, 8, 16 and then 30 seconds. A longer pause asked for by the service
    // wins for this wait but does not change the series. Jitter adds up to a tenth, so 8 s becomes
    // 8 to 8.8 s.
    if (failure.Delay == 0s) failure.Delay = 1s;
    const base::Duration wait = std::max(failure.Delay, retryAfter);
    const int64_t wall = msgraph::UnixNanos(core_->Clock().Now());
    const int64_t jitter = wall % (wait.count() / 10 + 1);
    failure.RetryAt = SatAdd(SatAdd(now(), wait.count()), jitter);
    if (failure.Delay < kMaxBackoff) failure.Delay = std::min(failure.Delay * 2, kMaxBackoff);
    issue("vendor_retry");
    core_->VendorDetail(err);
  }
  return err;
}

// Reads at most one page per call. Success returns the end actually proven, which is below the
// requested end after a split. ErrBudgetYielded means progress or a wait: the caller asks again
// with the same bounds and the stored scan carries on.
base::Expected<int64_t> EntraIDAdapter::scanLane(int64_t start, int64_t end, std::string_view lane,
                                                 GraphRequests& budget, const StreamRow& s) {
  Generation& g = generation_;
  if (start < pos(s).Coverage) return base::Error(ErrHistoryFull);
  const std::string key = std::string(s.Name) + "/" + std::string(lane);
  std::shared_ptr<GraphScan>& slot = g.Scans[key];
  // Compared with TargetEnd and not End, because a split scan has a nearer End while the caller
  // still asks for the whole interval.
  if (!slot || slot->Start != start || slot->TargetEnd != end) {
    slot = std::make_shared<GraphScan>(start, end, windowURL(s, start, end), runtime_.FailureLimit);
  }
  // Held here, so that upkeep dropping the scan from the map while a page is shipped leaves
  // this one whole; its bounds are read once.
  const std::shared_ptr<GraphScan> scan = slot;
  const int64_t scanEnd = scan->End;
  const auto stillOurs = [&] {
    auto it = g.Scans.find(key);
    return it != g.Scans.end() && it->second == scan;
  };
  const auto link = base::Sha256(scan->Next);
  // A link read before would make paging loop, and too many links mean an overlong scan; both lead
  // to the split below without a request.
  bool split = scan->Links.contains(link) || scan->Links.size() >= runtime_.ScanLinks;

  if (!split) {
    // A page stays here when shipping stops halfway, so the next call resumes at Offset without
    // paying for it again.
    if (!scan->Page) {
      TRY_ASSIGN(scan->Page, requestPage(scan->Next, lane == kReplay, budget, scan->Failure, s,
                                         [&](const msgraph::Page& p) {
                                           if (p.Next.empty()) return true;
                                           const auto h = base::Sha256(p.Next);
                                           return h != link && !scan->Links.contains(h);
                                         }));
      scan->Offset = 0;
      // Pages may report different counts; the highest one is the number to be met.
      if (scan->Page->Count) scan->Expected = std::max(scan->Expected, *scan->Page->Count);
    }
    const std::shared_ptr<const msgraph::Page> page = scan->Page;
    const bool lookback = conf_.Lookback != nullptr;
    while (scan->Offset < page->Items.size()) {
      if (auto err = core_->Ctx().Err()) return *err;
      const size_t step =
          lookback ? std::min(kLookbackBatch, page->Items.size() - scan->Offset) : 1;
      if (lookback) {
        std::vector<const utils::Dict*> batch;
        for (size_t i = 0; i < step; ++i) batch.push_back(&page->Items[scan->Offset + i]);
        TRY(shipLookback(batch, start, scanEnd, s));
      } else {
        TRY(shipItem(page->Items[scan->Offset], start, scanEnd, s));
      }
      for (size_t i = 0; i < step; ++i) {
        const base::Value* id = page->Items[scan->Offset + i].if_contains("id");
        // Items outside the interval count too, although they are not shipped, since Expected
        // refers to what the pages hold. The set counts an id repeated across pages once.
        if (id && id->is_string()) scan->IDs.insert(eventDigest(s, id->get_string()));
      }
      // Moves only after shipping succeeded; on an error the same item or batch is tried again.
      scan->Offset += step;
      // Upkeep may have dropped the scan while the item shipped: the lane reads again from
      // its new position.
      if (!stillOurs()) return base::Error(ErrBudgetYielded);
      if (scan->IDs.size() > runtime_.ScanIDs) return base::Error(ErrIntervalUnproven);
    }
    scan->Page.reset();
    scan->Offset = 0;
    scan->Links.insert(link);
    if (!page->Next.empty()) {
      scan->Next = page->Next;
      return base::Error(ErrBudgetYielded);
    }
    // The proof needs a last page that is not full and as many distinct ids as were announced.
    // With a count of 1500 and pages of 1000 and 500 that share one id, 1499 ids fall short and
    // the interval is split.
    if (page->Items.size() < msgraph::kMaxItems &&
        static_cast<int64_t>(scan->IDs.size()) >= scan->Expected) {
      g.Scans.erase(key);
      return scanEnd;
    }
  }

  // Split: the interval could not be proven whole.
  const msgraph::Split at = msgraph::SplitPoint(start, scanEnd);
  // The fresh scan drops links, ids and the expected count, so the next attempt is judged on its
  // own pages.
  if (at.Result == msgraph::Split::kTooShort) {
    // Read again from its first page at the next call.
    auto again = std::make_shared<GraphScan>(start, scanEnd, windowURL(s, start, scanEnd),
                                             runtime_.FailureLimit);
    again->TargetEnd = end;
    g.Scans[key] = std::move(again);
    return base::Error(ErrIntervalUnproven);
  }
  if (at.Result == msgraph::Split::kNoMidpoint) return base::Error(ErrIntervalUnproven);
  // Only the first half is scanned. For a replay of 09:00 to 09:15 split at 09:07:30, complete
  // moves the cursor to 09:07:30 and the next window starts there. Items already shipped from the
  // abandoned scan are found in the live history and not shipped again.
  auto half =
      std::make_shared<GraphScan>(start, at.At, windowURL(s, start, at.At), runtime_.FailureLimit);
  half->TargetEnd = end;
  g.Scans[key] = std::move(half);
  issue("interval_split");
  return base::Error(ErrBudgetYielded);
}

}  // namespace vrx_entraid
