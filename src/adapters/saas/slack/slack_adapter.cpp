// The Slack adapter: every 5 seconds a pass reads the audit log from a lower bound (`oldest`,
// whole seconds) on, following the answer's cursor page by page. Once a pass is complete the
// bound moves past the newest entry shipped. The bound is the only position, so no id map is
// kept, except for the one second that may still be filling while a pass reads it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/slack/slack.h"
#include "base/durations.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/launch.h"
#include "support/polling/records.h"
#include "support/polling/runtime.h"
#include "support/utils/dict.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_slack {
namespace {

constexpr std::string_view kDefaultURL = "https://api.slack.com/audit/v1/logs";
constexpr base::Duration kPollInterval = std::chrono::seconds(5);
constexpr base::Duration kBackoffCap = std::chrono::seconds(300);
// A cursor that fails this often in a row is given up and the pass starts over.
constexpr int kPageFailureLimit = 8;
constexpr size_t kQuotedBody = 1024;

struct Page {
  std::vector<utils::Dict> Entries;
  std::string Next;
};

base::Expected<Page> Decode(std::string_view body) {
  TRY_ASSIGN(base::Value doc, base::ParseJSON(body));
  if (!doc.is_object())
    return base::Errorf("answer is a JSON {}, not an object", base::KindName(doc));
  base::CleanNumbers(doc);
  base::Object& o = doc.get_object();
  Page page;
  if (base::Value* entries = o.if_contains("entries"); entries && !entries->is_null()) {
    if (!entries->is_array()) return base::Error("entries is not a list");
    for (base::Value& v : entries->get_array()) {
      if (!v.is_object()) return base::Error("entries holds an element that is not an object");
      page.Entries.emplace_back(std::move(v.get_object()));
    }
  }
  if (const base::Value* meta = o.if_contains("response_metadata"); meta && !meta->is_null()) {
    if (!meta->is_object()) return base::Error("response_metadata is not an object");
    if (const base::Value* next = meta->get_object().if_contains("next_cursor");
        next && !next->is_null()) {
      if (!next->is_string()) return base::Error("response_metadata.next_cursor is not a text");
      page.Next = std::string(next->get_string());
    }
  }
  return page;
}

// `date_create` in whole seconds: a fraction is dropped, anything else counts as 0.
int64_t DateCreate(const utils::Dict& entry) {
  const base::Value* v = entry.if_contains("date_create");
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  if (v->is_double()) {
    const double d = std::trunc(v->get_double());
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string EntryID(const utils::Dict& entry) {
  if (auto [id, ok] = entry.GetString("id"); ok && !id.empty()) return id;
  return polling::ContentHash(entry.ToValue());
}

class SlackAdapter final : public utils::VRXClient {
 public:
  SlackAdapter(SlackConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        interval_(conf_.PollInterval > base::Duration{0} ? conf_.PollInterval : kPollInterval),
        http_(polling::VendorHTTP()),
        rt_(conf_.ClientOptions, std::move(sink), clock) {
    const std::string url = conf_.APIURL.empty() ? std::string(kDefaultURL) : conf_.APIURL;
    const size_t q = url.find('?');
    endpoint_ = url.substr(0, q);
    if (q != std::string::npos) ownQuery_ = url.substr(q + 1);
    secrets_ = {conf_.Token};
    oldest_ = base::UnixSeconds(clock.Now());
  }

  void Start() {
    rt_.Start({[this] {
      rt_.RunPolls({interval_, "fetching of events exiting"}, [this] { return cycle(); });
    }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // A request in flight is cancelled, so that closing never waits out the vendor.
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  // One cycle: a new pass's first page when no cursor is held, then the cursor's pages. The
  // next wait, or none to end the task.
  std::optional<base::Duration> cycle() {
    polling::Shipper shipper = rt_.MakeShipper();
    if (cursor_.empty()) {
      passStart_ = base::UnixSeconds(rt_.GetClock().Now());
      newest_ = oldest_;
      shipped_ = false;
      // The entries of `oldest` shipped by the last pass are still of the newest second.
      newestIDs_ = skip_;
      base::Expected<Page> page = request("");
      if (!page) return failed();
      rt_.Log().Debug(fmt::format("got {} entries", page->Entries.size()));
      if (!ship(shipper, *page)) return std::nullopt;
      cursor_ = std::move(page->Next);
    }
    while (!cursor_.empty()) {
      if (rt_.Stop().IsSet()) return std::nullopt;
      base::Expected<Page> page = request(cursor_);
      if (!page) {
        std::optional<base::Duration> wait = failed();
        if (++pageFailures_ >= kPageFailureLimit) {
          pageFailures_ = 0;
          cursor_.clear();
        }
        return wait;
      }
      rt_.Log().Debug(fmt::format("got {} entries from page", page->Entries.size()));
      if (!ship(shipper, *page)) return std::nullopt;
      cursor_ = std::move(page->Next);
      pageFailures_ = 0;
    }
    failures_ = 0;
    if (shipped_) {
      // Entries may still be created in the second in which this pass began, or a later one:
      // that second is asked for again, and its entries shipped already are passed over.
      if (newest_ >= passStart_) {
        oldest_ = newest_;
        skip_ = std::move(newestIDs_);
      } else {
        oldest_ = newest_ + 1;
        skip_.clear();
      }
      newestIDs_.clear();
    }
    return interval_;
  }

  // The wait after a failed request; none once the adapter is stopping.
  std::optional<base::Duration> failed() {
    if (rt_.Stop().IsSet()) return std::nullopt;
    ++failures_;
    base::Duration wait = interval_;
    for (int k = 1; k < failures_ && wait < kBackoffCap; ++k) wait = base::SatMul(wait, 2);
    wait = std::min(wait, kBackoffCap);
    rt_.Log().Debug(fmt::format("request failed {} time(s) in a row, retrying in {}", failures_,
                                base::FormatDuration(wait)));
    return wait;
  }

  // Ships a page's entries, all stamped with one reading of the clock. False when shipping
  // failed and collection must end.
  bool ship(polling::Shipper& shipper, Page& page) {
    const uint64_t now = shipper.NowMs();
    for (utils::Dict& entry : page.Entries) {
      const int64_t at = DateCreate(entry);
      std::string id;
      if (at == oldest_ && !skip_.empty()) {
        id = EntryID(entry);
        if (skip_.count(id)) continue;
      }
      if (at > newest_) {
        newest_ = at;
        newestIDs_.clear();
      }
      if (at == newest_ && id.empty()) id = EntryID(entry);
      if (!shipper.ShipJSON(std::move(entry), {}, now)) return false;
      shipped_ = true;
      if (at == newest_) newestIDs_.insert(std::move(id));
    }
    return true;
  }

  // One request from `oldest_`, at the cursor when one is given. Failures are reported here,
  // except those of a request cut short by Close.
  base::Expected<Page> request(const std::string& cursor) {
    auto fail = [this](base::Error err) -> base::Expected<Page> {
      if (!rt_.Stop().IsSet()) rt_.Log().Error(err);
      return err;
    };
    base::Expected<net::Values> query = net::ParseQuery(ownQuery_);
    base::Expected<net::Url> url = net::Url::Parse(endpoint_);
    if (url && url->Scheme() != "http" && url->Scheme() != "https") {
      url = base::Errorf("unsupported protocol scheme {}", base::Quote(url->Scheme()));
    }
    if (!query || !url) {
      // Said before the stop is set, which would silence it as a failure of closing.
      base::Expected<Page> err = fail(base::Wrapf(
          query ? std::move(url).error() : std::move(query).error(), "http.NewRequest(): {}"));
      rt_.Stop().Set();
      return err;
    }
    if (oldest_ != 0) (*query)["oldest"] = {std::to_string(oldest_)};
    if (!cursor.empty()) (*query)["cursor"] = {cursor};
    const std::string encoded = net::EncodeQuery(*query);
    rt_.Log().Debug("query: " + encoded);
    net::HTTPRequest req;
    req.URL = endpoint_ + (encoded.empty() ? "" : "?" + encoded);
    req.Headers.Add("Content-Type", "application/json");
    req.Headers.Add("Authorization", "Bearer " + conf_.Token);
    base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(rt_.Ctx(), http_, req);
    if (!resp) return fail(base::Wrapf(std::move(resp).error(), "http.Client.Do(): {}"));
    if (resp->Status != 200) {
      const bool cut = resp->Body.size() > kQuotedBody || resp->Truncated;
      const std::string quoted =
          vendorerr::Redact(std::string_view(resp->Body).substr(0, kQuotedBody), false, secrets_);
      return fail(base::Errorf("slack content api non-200: {}\nRESPONSE: {}{}", resp->StatusLine,
                               quoted, cut ? "... (truncated)" : "")
                      .WithStatus(resp->Status));
    }
    base::Expected<Page> page = Decode(resp->Body);
    if (!page)
      return fail(base::Wrapf(std::move(page).error(), "slack content api invalid json: {}"));
    return page;
  }

  SlackConfig conf_;
  base::Duration interval_;
  std::string endpoint_, ownQuery_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  // The collection task's own.
  int64_t oldest_ = 0, newest_ = 0, passStart_ = 0;
  bool shipped_ = false;
  std::string cursor_;
  int failures_ = 0, pageFailures_ = 0;
  // Ids of the entries of second `oldest_` already shipped, and of those of `newest_` so far.
  std::set<std::string> skip_, newestIDs_;
  polling::Runtime rt_;  // last: its task ends before the members above go
};

}  // namespace

base::Expected<void> SlackConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (Token.empty()) return base::Error("missing token");
  return {};
}

base::Expected<utils::Started> NewSlackAdapterWithSink(const base::Context& ctx,
                                                       std::unique_ptr<utils::Sink> sink,
                                                       SlackConfig conf) {
  return polling::Launch<SlackAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewSlackAdapter(const base::Context& ctx, SlackConfig conf) {
  return NewSlackAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_slack
