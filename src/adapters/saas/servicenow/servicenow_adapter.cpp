// The ServiceNow adapter: one task per feed reads its table forward from a checkpoint, in pages
// ordered by the feed's timestamp and id, and ships the rows whose keys the de-duplicator has
// not seen. A complete poll moves the checkpoint to a little before the last page was asked
// for, so that rows written meanwhile, or stamped late, are read again rather than skipped.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/servicenow/client.h"
#include "adapters/saas/servicenow/servicenow.h"
#include "base/durations.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "support/polling/launch.h"
#include "support/polling/records.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"
#include "support/utils/dict.h"

namespace vrx_servicenow {
namespace {

// Where an instance lives when only its name is given.
constexpr std::string_view kInstanceDomain = "service-now.com";

// Returns an owned copy, so the result can be assigned back to the very string it was cut from, as
// Validate does.
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string ResolveBaseURL(const ServiceNowConfig& c) {
  if (!c.BaseURL.empty()) return c.BaseURL;
  std::string_view name = c.Instance;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return "https://" + std::string(name) + "." + std::string(kInstanceDomain);
}

struct Rows {
  std::vector<utils::Dict> Rows;
  int Undecodable = 0;  // elements of `result` that are not objects
};

// Turns a response body into rows. An empty body is a page without rows, not a failure. Nulls and
// empty objects are passed over uncounted, while other elements that are not objects are counted:
// a result of [{"a":1}, null, {}, 7] gives one row and an Undecodable of 1.
base::Expected<Rows> ExtractResult(std::string_view body) {
  body = base::TrimSpace(body);
  Rows out;
  if (body.empty()) return out;
  base::Expected<base::Value> doc = base::ParseJSON(body);
  if (!doc) return base::Wrapf(std::move(doc).error(), "invalid JSON response: {}");
  if (!doc->is_object()) {
    return base::Errorf("invalid JSON response: a JSON {} is not an object", base::KindName(*doc));
  }
  base::Object& o = doc->get_object();
  base::Value* result = o.if_contains("result");
  if (!result) {
    // The keys that did come are named in the error, so that an answer of another shape can be
    // recognised from the log: a body holding only "error" reads as keys: [error].
    std::string keys;
    for (const auto& kv : o) keys += (keys.empty() ? "" : " ") + std::string(kv.key());
    return base::Errorf(R"(response object has no "result" key (keys: [{}]))", keys);
  }
  if (!result->is_array()) {
    return base::Errorf(R"(response "result" is not an array: a JSON {} is not a list)",
                        base::KindName(*result));
  }
  for (base::Value& v : result->get_array()) {
    if (v.is_null()) continue;
    if (!v.is_object()) {
      ++out.Undecodable;
      continue;
    }
    if (v.get_object().empty()) continue;
    base::CleanNumbers(v);
    out.Rows.emplace_back(std::move(v.get_object()));
  }
  return out;
}

// Tries the spaced UTC form first, then RFC 3339. Empty and unreadable text both give none, and
// pollFeed looks at the text itself to tell them apart.
std::optional<base::SysTime> ParseTimestamp(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (base::Expected<base::SysTime> t = base::ParseSpacedUTC(text)) return *t;
  if (base::Expected<base::SysTime> t = base::ParseRFC3339(text)) return *t;
  return std::nullopt;
}

// A failed exchange, other than one that was cancelled or ran out of time, and the answers a
// busy instance gives, are worth another attempt.
bool IsTransientError(const base::Error& err) {
  // An answer that did come is judged by its status alone: 429 and 503 are tried again, 401, 403
  // and 404 are not.
  if (const HTTPError* h = err.As<HTTPError>()) {
    return h->StatusCode == 429 || (h->StatusCode >= 500 && h->StatusCode <= 599);
  }
  // A request that could not be built, or whose body broke off, has no mark and so is not repeated
  // within the poll. The feed's next poll asks again from the same checkpoint.
  return IsExecuteFailure(err) && !err.Is(base::ErrorKind::kCancelled) &&
         !err.Is(base::ErrorKind::kTimeout);
}

struct Page {
  std::vector<utils::Dict> Rows;
  bool HasNext = false;
};

// Each feed runs as its own task and keeps its checkpoint in a local variable, so feeds advance
// independently. They share the client, the de-duplicator and the runtime's stop event, which
// means that one feed setting that event ends collection for them all.
class ServiceNowAdapter final : public utils::VRXClient {
 public:
  ServiceNowAdapter(ServiceNowConfig conf, std::unique_ptr<utils::Sink> sink,
                    const base::Context& ctx, std::shared_ptr<utils::Deduper> deduper,
                    bool ownsDeduper)
      : conf_(std::move(conf)),
        client_(ResolveBaseURL(conf_), conf_.Username, conf_.Password),
        deduper_(std::move(deduper)),
        ownsDeduper_(ownsDeduper),
        rt_(conf_.ClientOptions, std::move(sink), ctx) {
    // The attempts are capped at 1000 while still 64 bits wide, so that a configured 5000000000
    // becomes 1000 rather than being mangled by the narrowing to int.
    retry_ = {.BaseDelay = conf_.RetryBaseDelay,
              .MaxDelay = conf_.MaxRetryDelay,
              .MaxAttempts = static_cast<int>(std::min<int64_t>(conf_.MaxRetryAttempts, 1000))};
  }

  void Start() {
    std::vector<std::function<void()>> tasks;
    for (const ServiceNowFeed& feed : conf_.Feeds) {
      rt_.Log().Debug(fmt::format("servicenow: starting feed {} -> table {}",
                                  base::Quote(feed.Name), feed.Table));
      // The task keeps a reference to an element of conf_.Feeds, so that vector must not be
      // changed or moved once Start has run.
      tasks.emplace_back([this, &feed] { runFeed(feed); });
    }
    rt_.Start(std::move(tasks));
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // The exchange lets only the first call log the line, even when two threads close at once. The
    // runtime's Close is still called every time.
    if (!closing_.exchange(true)) rt_.Log().Debug("servicenow: closing");
    // Requests in flight are cancelled: a hung instance must not hold the shutdown.
    return rt_.Close({.LogClosing = false, .RepeatResult = true, .AfterClose = [this] {
                        client_.Close();
                        if (ownsDeduper_) deduper_->Close();
                      }});
  }

 private:
  // The checkpoint lives only in this call and is not saved, so a restarted adapter begins again
  // at now minus Backfill: started at 12:00 with the default 15 minutes, it reads from 11:45.
  void runFeed(const ServiceNowFeed& feed) {
    base::SysTime checkpoint = rt_.GetClock().Now() - conf_.Backfill;
    // The zero makes the first poll run without waiting for an interval. The interval is returned
    // after a failed poll too, so a failing feed is asked again instead of ending.
    rt_.RunPolls({base::Duration{0}, {}}, [&]() -> std::optional<base::Duration> {
      checkpoint = pollFeed(checkpoint, feed);
      return conf_.PollInterval;
    });
    rt_.Log().Debug(fmt::format("servicenow: feed {} stopped", base::Quote(feed.Name)));
  }

  // One poll from checkpoint c; the next checkpoint (c itself after a poll cut short).
  base::SysTime pollFeed(base::SysTime c, const ServiceNowFeed& feed) {
    // Rises only for rows stamped later than c, so being equal to c after the loop means that no
    // row read could move the checkpoint.
    base::SysTime newest = c;
    int64_t seen = 0, shipped = 0;
    bool capped = false;
    base::SysTime lastAsked = rt_.GetClock().Now();
    polling::Shipper shipper = rt_.MakeShipper(
        {.First = std::chrono::seconds(10), .Prefix = "servicenow: ", .StopOnFailure = true});
    for (int64_t page = 1;; ++page) {
      // Every early return gives back c, even when earlier pages were shipped. The next poll then
      // reads from c again and leaves it to the de-duplicator to drop the rows already taken.
      if (rt_.Stop().IsSet()) return c;
      // Tested before fetching, and reached only when the page before announced another one. With
      // MaxPages at 100, pages 1 to 100 are read and the loop ends at 101, so capped means that
      // rows are known to remain.
      if (page > feed.MaxPages) {
        capped = true;
        break;
      }
      lastAsked = rt_.GetClock().Now();
      // Each page repeats the same checkpoint and moves only the offset, because offsets count
      // within one ordered result. With 1000 rows a page, page 3 starts at offset 2000.
      std::optional<Page> got = fetchPage(c, (page - 1) * conf_.PageSize, feed);
      if (!got) return c;
      for (utils::Dict& row : got->Rows) {
        ++seen;
        const std::string when = row.FindOneString(feed.TimestampField);
        const std::optional<base::SysTime> at = ParseTimestamp(when);
        // Done before the duplicate check, so that a capped poll made up of rows already shipped
        // can still move the checkpoint forward.
        if (at && *at > newest) newest = *at;
        // The feed's name is part of the key, so two feeds reading the same table each ship the
        // row. The timestamp is not, so a row that comes back changed under the same id counts as
        // seen. The key is taken before shipping, which moves the row away.
        if (deduper_->CheckAndAdd(feed.Name + "|" + recordID(row, feed))) continue;
        // Placed after the duplicate check, so that a row read again in the overlap does not
        // repeat the message. An empty timestamp is not reported.
        if (!at && !base::TrimSpace(when).empty()) {
          rt_.Log().Debug(fmt::format("servicenow: feed {} unparseable timestamp {} at field {}",
                                      base::Quote(feed.Name), base::Quote(when),
                                      base::Quote(feed.TimestampField)));
        }
        // A row without a readable timestamp is still shipped, under the shipper's present time.
        const uint64_t ms = at ? static_cast<uint64_t>(base::UnixMillis(*at)) : shipper.NowMs();
        if (!shipper.ShipJSON(std::move(row), feed.Name, ms)) return c;
        ++shipped;
      }
      // Only the Link header decides whether to go on. A short or empty page does not end the poll
      // as long as it names a next one.
      if (!got->HasNext) break;
    }
    // Measured before the last page was asked for, not after shipping (which may wait long):
    // rows written since then lie after it.
    base::SysTime candidate = lastAsked - conf_.CheckpointLag;
    // After a capped poll, rows beyond the last page read are still waiting, and the ascending
    // order puts them at or after newest. The checkpoint must therefore not pass it: with a
    // candidate of 11:55 and a newest of 10:30, the next poll starts at 10:30.
    if (capped) {
      // Here the next poll would ask for the same pages again, since neither the checkpoint nor
      // the cap has changed.
      if (newest == c) {
        rt_.Log().Warn(fmt::format(
            "servicenow: feed {} hit max_pages={} without being able to advance the checkpoint: "
            "more than max_pages*page_size records share the timestamp {}. Raise max_pages or "
            "page_size, or narrow the feed's query, or records past the cap will never be "
            "collected",
            base::Quote(feed.Name), feed.MaxPages, base::Quote(base::FormatSpacedUTC(c))));
      } else {
        rt_.Log().Warn(fmt::format(
            "servicenow: feed {} hit max_pages={} this poll; the remaining records will be "
            "collected on the next poll from the advanced checkpoint",
            base::Quote(feed.Name), feed.MaxPages));
      }
      candidate = std::min(candidate, newest);
    }
    // Keeps the checkpoint from moving back. Started at 12:00 with a Backfill of 2 minutes and a
    // lag of 5, c is 11:58 and the candidate about 11:55, so 11:58 stays until the candidate
    // overtakes it.
    const base::SysTime next = std::max(c, candidate);
    rt_.Log().Debug(
        fmt::format("servicenow: feed {} poll complete (seen={} shipped={} checkpoint={})",
                    base::Quote(feed.Name), seen, shipped, base::FormatSpacedUTC(next)));
    return next;
  }

  net::Values buildParams(base::SysTime checkpoint, int64_t offset,
                          const ServiceNowFeed& feed) const {
    // A feed query of active=true becomes
    // active=true^sys_created_on>=<checkpoint>^ORDERBYsys_created_on^ORDERBYsys_id. The comparison
    // includes the checkpoint itself, because a capped poll may have left rows with that very
    // timestamp unread. The second sort key fixes the order among rows of equal time; without it,
    // paging by offset could skip some and repeat others.
    std::string query = feed.Query.empty() ? "" : feed.Query + "^";
    query += fmt::format("{}>={}^ORDERBY{}^ORDERBY{}", feed.TimestampField,
                         base::FormatSpacedUTC(checkpoint), feed.TimestampField, feed.IDField);
    // Stored values are asked for instead of display values, whose times follow the account's own
    // format and time zone, while ParseTimestamp reads the spaced form as UTC.
    net::Values params{{"sysparm_query", {query}},
                       {"sysparm_limit", {std::to_string(conf_.PageSize)}},
                       {"sysparm_offset", {std::to_string(offset)}},
                       {"sysparm_display_value", {"false"}},
                       {"sysparm_exclude_reference_link", {"true"}}};
    if (!feed.Fields.empty()) params["sysparm_fields"] = {feed.Fields};
    return params;
  }

  // A row without an id is known by a hash of its content, so reading it again is still noticed,
  // but two such rows with equal content count as one. The prefix keeps these keys apart from real
  // ids.
  static std::string recordID(const utils::Dict& row, const ServiceNowFeed& feed) {
    std::string id = row.FindOneString(feed.IDField);
    if (!id.empty()) return id;
    return "sha256:" + polling::ContentHash(row.ToValue());
  }

  // One page, with retries of transient failures; none when the page could not be had (the
  // failure reported, unless the adapter is stopping).
  std::optional<Page> fetchPage(base::SysTime checkpoint, int64_t offset,
                                const ServiceNowFeed& feed) {
    const net::Values params = buildParams(checkpoint, offset, feed);
    const std::string name = base::Quote(feed.Name);
    polling::RetryLoop loop{
        .Settings = retry_,
        .Transient = IsTransientError,
        .Stop = &rt_.Stop(),
        .Asked = [](const base::Error& err) -> std::optional<base::Duration> {
          // An answer without a usable Retry-After gives zero here; none is given only for
          // failures that brought no status.
          if (const HTTPError* h = err.As<HTTPError>()) return h->RetryAfter;
          return std::nullopt;
        },
        .OnRetry =
            [&](int attempt, base::Duration wait, const base::Error& err) {
              rt_.Log().Warn(fmt::format(
                  "servicenow: feed {} transient error (attempt {}/{}), retrying in {}: {}", name,
                  attempt, retry_.MaxAttempts, base::FormatDuration(wait), err.Text()));
            }};
    base::Expected<TablePage> got = polling::Retry(rt_.Ctx(), loop, [&](const base::Context& ctx) {
      return client_.GetTable(ctx, feed.Table, params);
    });
    if (!got) {
      // Close cancels the request in flight, so a failure seen while stopping is expected and goes
      // unreported.
      if (rt_.Stop().IsSet()) return std::nullopt;
      const base::Error& err = got.error();
      // Only transient failures are repeated until the attempts run out, so a 401 or 403 does not
      // end here and still reaches the checks below.
      if (polling::RetriesExhausted(err)) {
        rt_.Log().Error(
            base::Wrap(err, fmt::format("servicenow: feed {} failed after {} attempts: {}", name,
                                        retry_.MaxAttempts, err.Text())));
        return std::nullopt;
      }
      rt_.Log().Error(
          base::Wrap(err, fmt::format("servicenow: feed {} request failed: {}", name, err.Text())));
      const HTTPError* h = err.As<HTTPError>();
      // All feeds use the same credentials, so one rejection stops the whole adapter. A 403
      // concerns a single table, so the other feeds carry on and this one keeps polling.
      if (h && h->StatusCode == 401) {
        rt_.Log().Error(base::Error(
            "servicenow: HTTP 401 -- credentials rejected; verify username/password. Stopping the "
            "adapter."));
        rt_.Stop().Set();
      } else if (h && h->StatusCode == 403) {
        rt_.Log().Error(base::Errorf(
            "servicenow: HTTP 403 -- the account lacks read access to table {} (missing role or "
            "ACL; sys_audit requires admin or security_admin out of the box). The feed will keep "
            "retrying every poll_interval.",
            base::Quote(feed.Table)));
      }
      return std::nullopt;
    }
    // A body that cannot be parsed is not asked for again within this poll. Returning none makes
    // pollFeed keep its checkpoint, so the same rows are requested next time.
    base::Expected<Rows> rows = ExtractResult(got->Body);
    if (!rows) {
      rt_.Log().Error(base::Wrap(
          rows.error(),
          fmt::format("servicenow: feed {} response parse error: {}", name, rows.error().Text())));
      return std::nullopt;
    }
    // Rows that cannot be read still pass under the checkpoint, so they are at least counted.
    if (rows->Undecodable > 0) {
      rt_.Log().Warn(
          fmt::format("servicenow: feed {} dropped {} rows that are not JSON objects "
                      "at offset {}",
                      name, rows->Undecodable, offset));
    }
    return Page{std::move(rows->Rows), got->HasNext};
  }

  // Declared before client_ and rt_ because their initialisers read it, the constructor's own
  // argument having been moved from by then.
  ServiceNowConfig conf_;
  polling::RetrySettings retry_;
  ServiceNowClient client_;
  std::shared_ptr<utils::Deduper> deduper_;
  bool ownsDeduper_;
  std::atomic<bool> closing_{false};
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

// Changes the record as it checks it. The constructor functions run it first because the adapter
// relies on the defaults: every feed must have a name, both field names and a positive page limit.
base::Expected<void> ServiceNowConfig::Validate() {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (Username.empty()) return base::Error("missing username");
  if (Password.empty()) return base::Error("missing password");
  Instance = Trim(Instance);
  BaseURL = Trim(BaseURL);
  while (!BaseURL.empty() && BaseURL.back() == '/') BaseURL.pop_back();
  if (Instance.empty() && BaseURL.empty()) return base::Error("missing instance (or base_url)");
  if (Feeds.empty()) Feeds.push_back({.Name = "sys_audit", .Table = "sys_audit"});
  if (PageSize <= 0) PageSize = 1000;
  // A larger page size is lowered without an error: 25000 becomes 10000.
  PageSize = std::min<int64_t>(PageSize, 10000);
  // Zero and negative durations both count as unset, so a CheckpointLag of zero, for example,
  // cannot be configured: it becomes 5 minutes.
  auto orDefault = [](base::Duration& d, base::Duration def) {
    if (d <= base::Duration{0}) d = def;
  };
  orDefault(PollInterval, std::chrono::seconds(60));
  orDefault(Backfill, std::chrono::minutes(15));
  orDefault(CheckpointLag, std::chrono::minutes(5));
  orDefault(DedupeTTL, std::chrono::hours(24 * 7));
  orDefault(RetryBaseDelay, std::chrono::seconds(5));
  orDefault(MaxRetryDelay, std::chrono::seconds(30));
  if (MaxRetryAttempts <= 0) MaxRetryAttempts = 3;
  std::set<std::string> names;
  for (size_t i = 0; i < Feeds.size(); ++i) {
    ServiceNowFeed& f = Feeds[i];
    f.Name = Trim(f.Name);
    f.Table = Trim(f.Table);
    if (f.Table.empty()) return base::Errorf("feed {}: missing table", i);
    if (f.Name.empty()) f.Name = f.Table;
    // Checked after the table's name has been filled in, so two unnamed feeds of one table collide
    // and the second is refused. Names must differ because they separate the feeds' keys in the
    // de-duplicator; under a shared name, one feed could suppress the other's rows.
    if (!names.insert(f.Name).second) {
      return base::Errorf("feed {}: duplicate name", base::Quote(f.Name));
    }
    if (f.TimestampField.empty()) f.TimestampField = "sys_created_on";
    if (f.IDField.empty()) f.IDField = "sys_id";
    if (f.MaxPages <= 0) f.MaxPages = 100;
    if (!f.Fields.empty()) {
      std::set<std::string> listed;
      // Cuts the list at each comma and trims the pieces, so "sys_id, sys_created_on" gives both
      // names. For the last piece comma is npos, and substr then takes all that is left.
      for (std::string_view rest = f.Fields;;) {
        const size_t comma = rest.find(',');
        listed.insert(Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      // Without the timestamp in the rows, a capped poll could not advance, and without the id
      // each row would be keyed by a hash of its content.
      if (!listed.count(f.TimestampField) || !listed.count(f.IDField)) {
        return base::Errorf("feed {}: fields must include timestamp_field ({}) and id_field ({})",
                            base::Quote(f.Name), f.TimestampField, f.IDField);
      }
    }
  }
  return {};
}

base::Expected<utils::Started> NewServiceNowAdapterWithSink(const base::Context& ctx,
                                                            std::unique_ptr<utils::Sink> sink,
                                                            ServiceNowConfig conf) {
  TRY(conf.Validate());
  std::shared_ptr<utils::Deduper> deduper = conf.Deduper;
  // Settled before a de-duplicator is made below, because afterwards the pointer no longer tells
  // whose it is.
  const bool owns = !deduper;
  if (owns) {
    // The first span is the TTL but at most an hour: the default gives 1 hour and 7 days, while a
    // TTL of 20 minutes gives 20 minutes for both.
    base::Expected<std::shared_ptr<utils::BatchDeduper>> made =
        utils::NewLocalDeduper(std::min<base::Duration>(conf.DedupeTTL, std::chrono::hours(1)),
                               conf.DedupeTTL, ctx.GetClock());
    if (!made) return base::Wrapf(std::move(made).error(), "servicenow: deduper: {}");
    deduper = std::move(*made);
  }
  if (!sink) {
    auto made = utils::NewClient(ctx, conf.ClientOptions);
    if (!made) {
      // No adapter exists yet to close the de-duplicator made above, so this path does it. One
      // that was passed in is left open for its owner.
      if (owns) deduper->Close();
      return std::move(made).error();
    }
    sink = std::move(*made);
  }
  // The configuration is given away here, so everything needed from it, such as ClientOptions for
  // the sink, has to be read before this point.
  return polling::Launch(
      std::make_unique<ServiceNowAdapter>(std::move(conf), std::move(sink), ctx, deduper, owns));
}

base::Expected<utils::Started> NewServiceNowAdapter(const base::Context& ctx,
                                                    ServiceNowConfig conf) {
  // The null sink makes the other function build a client from ClientOptions.
  return NewServiceNowAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_servicenow
