// The feed tasks: every poll interval, list the content blobs of the last three hours page by
// page, fetch each blob not yet done and ship it, and remember blobs that failed for a reason
// that may pass, to try them again in later polls while they are listed.
#include "adapters/identity/office365/office365_adapter.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "support/utils/persistent_failure.h"

namespace vrx_o365 {
namespace {

// A later poll lists this span back from now: at 13:05:09 it asks from 10:05:09. With a poll
// interval of 300 s a blob stays listed for about 36 polls (10800 / 300), which is why each blob
// is looked up as done before it is fetched.
constexpr auto kListingWindow = std::chrono::hours(3);
// Bounds the map of failed blobs each feed keeps; past it, leaveBlob falls back on one wait shared
// by the untracked blobs.
constexpr size_t kMaxLeftBlobs = 4096;

// "2024-05-01T13:05:09": UTC, whole seconds, no zone.
std::string listingTime(base::SysTime t) {
  const base::CivilTime c = base::ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.Year, c.Month, c.Day, c.Hour,
                     c.Minute, c.Second);
}

// The page as listItems; every entry must be an object whose known members are texts.
base::Expected<std::vector<listItem>> decodeListing(std::string_view body) {
  if (!jetpath::Valid(body)) return base::Error("the listing is not valid JSON");
  const jetpath::Result page = jetpath::Parse(body);
  if (!page.IsArray()) return base::Error("the listing is not a JSON array");
  std::vector<listItem> items;
  // The callback can only say whether to go on, so the failure leaves it through this variable.
  // One bad entry rejects the whole page, and no partial list is returned.
  std::optional<base::Error> bad;
  page.ForEach([&](const jetpath::Result&, const jetpath::Result& v) {
    if (!v.IsObject()) {
      bad = base::Error("a listing entry is not a JSON object");
      return false;
    }
    listItem item;
    const std::pair<const char*, std::string*> fields[] = {
        {"contentType", &item.ContentType},
        {"contentId", &item.ContentID},
        {"contentUri", &item.ContentURI},
        {"contentCreated", &item.ContentCreated},
        {"contentExpiration", &item.ContentExpiration}};
    for (const auto& [key, out] : fields) {
      // A missing or null member leaves its string empty; a number, object or array fails the
      // page.
      const jetpath::Result f = v.Get(key);
      if (f.Type == jetpath::Type::String) {
        *out = std::string(f.Str);
      } else if (f.Exists() && f.Type != jetpath::Type::Null) {
        bad = base::Errorf("listing entry member {} is not a text", key);
        return false;
      }
    }
    items.push_back(std::move(item));
    return true;
  });
  if (bad) return *bad;
  return items;
}

// A blob is known by its contentId; one listed without an id is known by its URI instead, so
// that blobs without ids do not share one key and hide each other.
std::string blobKey(const listItem& item) {
  return item.ContentID.empty() ? item.ContentURI : item.ContentID;
}

}  // namespace

// An empty id stays empty instead of becoming the bare prefix. The prefix is part of the key the
// de-duplicator holds, so changing it would make blobs confirmed earlier look new.
std::string confirmedKey(std::string_view id) {
  if (id.empty()) return {};
  return "o365:ack:v1:" + std::string(id);
}

// Gives the zero time, not an error, for an empty or unreadable text. "2024-05-01T13:05:09" fails
// the first parse for want of a zone and is read by the second with "Z" added.
base::SysTime parseSourceTime(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return {};
  if (base::Expected<base::SysTime> t = base::ParseRFC3339(text)) return *t;
  // Without a zone the time is UTC.
  if (base::Expected<base::SysTime> t = base::ParseRFC3339(std::string(text) + "Z")) return *t;
  return {};
}

// Runs on the feed's own thread until the stop event is set. The failure state is local to it, so
// it needs no lock and lasts across polls.
void Office365Adapter::fetchEvents(std::string contentURL) {
  failureState state;
  for (bool first = true;; first = false) {
    if (!first && doStop_.WaitFor(conf_.PollInterval)) break;
    if (doStop_.IsSet()) break;
    const base::SysTime now = clock_.Now();
    // A configured StartTime serves the first listing only; later polls use the sliding window.
    const std::string start =
        first && !conf_.StartTime.empty() ? conf_.StartTime : listingTime(now - kListingWindow);
    const std::string url = contentURL + "&startTime=" + start + "&endTime=" + listingTime(now);
    // Only a complete poll ends the failure streak here. The reset clears failingSince alone;
    // tracked blobs and their waits stay.
    if (pollOnce(url, state)) state.reset();
  }
  debug("fetching of events exiting");
}

bool Office365Adapter::pollOnce(const std::string& first, failureState& state) {
  expireLeftBlobs(state, clock_.Now());
  DedupeStats stats;
  // The destructor hands over the counters on each way out, early returns included, so a poll that
  // fails halfway is reported too.
  struct Report {
    const Office365Config& conf;
    DedupeStats& stats;
    ~Report() {
      if (conf.OnDedupeStats) conf.OnDedupeStats(stats);
    }
  } report{conf_, stats};
  bool complete = true;
  // Follows NextPageUri until a page comes without one. The headers are made anew for each page,
  // so an old link cannot be followed twice.
  for (std::string url = first; !url.empty();) {
    net::HeaderList headers;
    base::Expected<std::string> body = getWithRetry(url, "list api", state, {}, &headers);
    if (!body) {
      // Stopping is a normal end of the request, so it is not logged as a failure.
      if (!body.error().Is(errStopping)) {
        error(base::Wrapf(std::move(body).error(), "office365 list api: {}"));
      }
      return false;
    }
    base::Expected<std::vector<listItem>> items = decodeListing(*body);
    if (!items) {
      error(base::Wrapf(std::move(items).error(), "office365 list api invalid json: {}"));
      return false;
    }
    const std::string next(headers.Get("NextPageUri").value_or(""));
    debug(fmt::format("listed {} events (with page: {})", items->size(), !next.empty()));
    const auto [pageComplete, abort] = processPage(*items, state, stats);
    complete = complete && pageComplete;
    if (abort) return false;
    url = next;
  }
  return complete;
}

// Returns {complete, abort}. A false first value means the page has work left over; a true second
// one ends the poll, leaving later blobs and pages to the next listing.
std::pair<bool, bool> Office365Adapter::processPage(const std::vector<listItem>& items,
                                                    failureState& state, DedupeStats& stats) {
  uint64_t fetched = 0, shipped = 0, skipped = 0, left = 0;
  struct Report {
    const Office365Adapter& a;
    uint64_t &fetched, &shipped, &skipped, &left;
    ~Report() {
      a.debug(fmt::format("fetched {}, shipped {}: skipped: {} left unprocessed: {}", fetched,
                          shipped, skipped, left));
    }
  } report{*this, fetched, shipped, skipped, left};
  std::vector<bool> done;
  // One lookup covers the whole page. Keys are pushed in item order, so done[i] answers for
  // items[i]; an answer missing from a short result counts as not done.
  if (batcher_ && !items.empty()) {
    std::vector<utils::DedupeKey> keys;
    for (const listItem& item : items) {
      keys.push_back({confirmedKey(blobKey(item)), parseSourceTime(item.ContentCreated)});
    }
    done = batcher_->CheckMany(keys);
  }
  bool complete = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const listItem& item = items[i];
    const std::string key = blobKey(item);
    if (doStop_.IsSet()) return {false, true};
    const bool isDoneNow = batcher_ ? (i < done.size() && done[i]) : isDone(key);
    if (isDoneNow) {
      state.leftBlobs.erase(key);
      ++skipped, ++stats.BlobsSkipped;
      continue;
    }
    const base::SysTime now = clock_.Now();
    const auto entry = state.leftBlobs.find(key);
    // A tracked blob waits for its own notBefore, an untracked one for the shared leftNotBefore.
    // With a notBefore of 12:10, a poll at 12:05 counts the blob as left without asking the
    // server.
    if ((entry != state.leftBlobs.end() && now < entry->second.notBefore) ||
        (entry == state.leftBlobs.end() && now < state.leftNotBefore)) {
      complete = false;
      ++left;
      continue;
    }
    base::Expected<std::string> body =
        getWithRetry(item.ContentURI, "content api", state, conf_.ContentRetryLimit, nullptr);
    if (!body) {
      if (body.error().Is(errStopping)) return {false, true};
      // A gone blob is dropped from tracking and does not make the poll incomplete, while a
      // transient failure is tracked and does. Any other failure is logged and aborts the poll.
      const apiError* failed = findAPIError(body.error());
      if (failed && (failed->gone || failed->transient)) {
        const bool transient = failed->transient;
        if (!transient) state.leftBlobs.erase(key);
        leaveBlob(state, transient, body.error(), item);
        if (transient) complete = false;
        ++left;
        continue;
      }
      error(base::Wrapf(std::move(body).error(), "office365 content api: {}"));
      return {false, true};
    }
    // Only an array of records is content; anything else stays for the next poll.
    if (!jetpath::ValidBytes(*body) || !jetpath::Parse(*body).IsArray()) {
      leaveBlob(state, true, base::Error("content api returned invalid json"), item);
      ++left;
      continue;
    }
    // Content arrived, so the streak measured by failingFor ends here, before shipping is
    // attempted.
    state.reset();
    bool ok = true;
    // Counts are added before ok is checked, because some records may have been admitted before
    // the batch failed.
    const shipCounts counts = shipContentBatch(*body, ok);
    stats.EventsShipped += counts.shipped;
    if (batcher_) {
      stats.EventsDuplicate += counts.duplicate;
      stats.EventsRepeated += counts.repeated;
    } else {
      stats.EventsDuplicate += counts.duplicate + counts.repeated;
    }
    shipped += counts.shipped;
    skipped += counts.duplicate + counts.repeated;
    if (!ok) return {false, true};
    // Marked only after the whole blob was shipped. Marking earlier would make later polls skip a
    // blob whose records did not all get through.
    markDone(key, parseSourceTime(item.ContentCreated));
    state.leftBlobs.erase(key);
    ++fetched, ++stats.BlobsFetched;
  }
  return {complete, false};
}

void Office365Adapter::leaveBlob(failureState& state, bool track, const base::Error& err,
                                 const listItem& item) {
  warn("office365 content api, leaving blob for the next poll: " + err.Text());
  if (!track) return;
  const base::SysTime now = clock_.Now();
  const std::string key = blobKey(item);
  const apiError* failed = findAPIError(err);
  auto it = state.leftBlobs.find(key);
  if (it == state.leftBlobs.end()) {
    // With the map full, a new blob gets no entry. Its server-given wait raises leftNotBefore
    // instead, which then holds back all untracked blobs of this feed.
    if (state.leftBlobs.size() >= kMaxLeftBlobs) {
      reportLeftBlobs(state, now,
                      "too many unprocessed content blobs to track; some content may age out "
                      "before recovery");
      if (failed && failed->notBefore > state.leftNotBefore)
        state.leftNotBefore = failed->notBefore;
      return;
    }
    // Expiry is the created time plus three hours, cut to contentExpiration if that is earlier;
    // without a readable created time it counts from now. Created at 10:00 gives 13:00, or 12:00
    // if the content expires then. SatAdd keeps an extreme date from overflowing.
    leftBlob fresh{now, now + kListingWindow, {}};
    if (base::Expected<base::SysTime> created = base::ParseRFC3339(item.ContentCreated)) {
      fresh.expires = base::SysTime(base::SatAdd(created->time_since_epoch(), kListingWindow));
    }
    if (base::Expected<base::SysTime> expiry = base::ParseRFC3339(item.ContentExpiration);
        expiry && *expiry < fresh.expires) {
      fresh.expires = *expiry;
    }
    it = state.leftBlobs.emplace(key, fresh).first;
  }
  // The wait only moves later, and since keeps the time of the first failure, so repeated failures
  // add up towards FailureEscalation.
  if (failed && failed->notBefore > it->second.notBefore) it->second.notBefore = failed->notBefore;
  if (now - it->second.since >= conf_.FailureEscalation) {
    reportLeftBlobs(state, now, "content blob remains unprocessed despite repeated polls");
  }
}

void Office365Adapter::expireLeftBlobs(failureState& state, base::SysTime now) {
  for (auto it = state.leftBlobs.begin(); it != state.leftBlobs.end();) {
    if (now < it->second.expires) {
      if (now - it->second.since >= conf_.FailureEscalation) {
        reportLeftBlobs(state, now, "content blob remains unprocessed despite repeated polls");
      }
      ++it;
      continue;
    }
    reportLeftBlobs(state, now,
                    "unprocessed content blob left the listing window or expired before recovery");
    // An expired entry whose server-given wait is still running is kept, since processPage reads
    // that wait from it. Erasing returns the next iterator, so the loop stays valid.
    it = now < it->second.notBefore ? std::next(it) : state.leftBlobs.erase(it);
  }
}

void Office365Adapter::reportLeftBlobs(failureState& state, base::SysTime now,
                                       std::string_view text) {
  // One limit serves all blobs and all three messages of a feed; the zero time means nothing was
  // reported yet. With 30 minutes, after a report at 12:00 one at 12:20 is dropped and one at
  // 12:30 goes out.
  if (state.lastLeftReport != base::SysTime{} &&
      now - state.lastLeftReport < conf_.FailureEscalation) {
    return;
  }
  state.lastLeftReport = now;
  error(utils::PersistentVendorFailure(base::Errorf("office365 content api: {}", text)));
}

// Only looks the key up; adding it is left to markDone, after shipping.
bool Office365Adapter::isDone(const std::string& key) {
  return checker_ && checker_->Check(confirmedKey(key));
}

void Office365Adapter::markDone(const std::string& key, base::SysTime created) {
  if (batcher_) {
    batcher_->AddMany({{confirmedKey(key), created}});
  } else if (checker_) {
    checker_->CheckAndAdd(confirmedKey(key));
  }
}

}  // namespace vrx_o365
