// The Zendesk adapter: a windowed poll over the account's audit log, paged by the cursor
// links of each answer. Links are followed only on the API's own origin, since every request
// carries the account's token.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/zendesk/zendesk.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/id_map.h"
#include "support/polling/launch.h"
#include "support/polling/log_request.h"
#include "support/polling/records.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"
#include "support/polling/windowed.h"
#include "support/utils/dict.h"

namespace vrx_zendesk {
namespace {

// Collects a Zendesk account's audit log one time window at a time. The shared polling code calls
// requestWindow with a start and an end; it builds the first URL, then fetches a page, decodes it,
// drops records already seen by their id and follows the next link, until has_more is false or an
// error ends the window. Records and error travel back in one WindowResult. The base URL and
// credential are settled once in the constructor, and the map of seen ids outlives a window, so a
// record met again in a later one can be recognised.
constexpr std::string_view kPath = "/api/v2/audit_logs";

struct AuditPage {
  std::vector<utils::Dict> Logs;
  bool HasMore = false;
  std::string Next;
};

// A member that must be of one kind when present; null counts as absent.
const base::Value* Member(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// A missing or null member leaves its default, so an empty object decodes to a last page without
// records. A member of the wrong kind fails the whole page instead, so a changed answer format is
// not mistaken for an empty log.
base::Expected<AuditPage> Decode(std::string_view body) {
  TRY_ASSIGN(base::Value doc, base::ParseJSON(body));
  if (!doc.is_object())
    return base::Errorf("answer is a JSON {}, not an object", base::KindName(doc));
  base::CleanNumbers(doc);
  const base::Object& o = doc.get_object();
  AuditPage page;
  if (const base::Value* logs = Member(o, "audit_logs")) {
    if (!logs->is_array()) return base::Error("audit_logs is not a list");
    for (const base::Value& v : logs->get_array()) {
      if (v.is_null()) continue;
      if (!v.is_object()) return base::Error("audit_logs holds an element that is not an object");
      page.Logs.emplace_back(v.get_object());
    }
  }
  if (const base::Value* meta = Member(o, "meta")) {
    if (!meta->is_object()) return base::Error("meta is not an object");
    if (const base::Value* more = Member(meta->get_object(), "has_more")) {
      if (!more->is_bool()) return base::Error("meta.has_more is not a boolean");
      // HasMore and Next are read independently here; requestWindow judges whether the two fit
      // together.
      page.HasMore = more->get_bool();
    }
  }
  if (const base::Value* links = Member(o, "links")) {
    if (!links->is_object()) return base::Error("links is not an object");
    if (const base::Value* next = Member(links->get_object(), "next")) {
      if (!next->is_string()) return base::Error("links.next is not a text");
      page.Next = std::string(next->get_string());
    }
  }
  return page;
}

// The id as text: numbers by their integer digits, so that 42 and "42" are one record.
std::string RecordID(const utils::Dict& rec) {
  // A missing or null id gives an empty text.
  const base::Value* id = rec.if_contains("id");
  if (!id || id->is_null()) return {};
  if (id->is_string()) return std::string(id->get_string());
  if (id->is_uint64()) return std::to_string(id->get_uint64());
  if (id->is_int64()) return std::to_string(id->get_int64());
  // A double is cut toward zero and printed without fraction or exponent: 42.9 gives "42", and
  // 1e15 gives "1000000000000000".
  if (id->is_double()) return fmt::format("{:.0f}", std::trunc(id->get_double()));
  return base::WriteJSON(*id);
}

class ZendeskAdapter final : public utils::VRXClient {
 public:
  ZendeskAdapter(ZendeskConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        http_(polling::VendorHTTP()),
        rt_(conf_.ClientOptions, std::move(sink), clock) {
    baseURL_ = conf_.BaseURL;
    // kPath begins with a slash, so one at the end of the base would be doubled. A BaseURL of just
    // "/" becomes empty here and falls through to the domain, which is why this step precedes the
    // empty test.
    if (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
    if (baseURL_.empty()) baseURL_ = "https://" + conf_.ZendeskDomain;
    const std::string credential =
        base::Base64Encode(conf_.ZendeskEmail + "/token:" + conf_.APIToken);
    auth_ = "Basic " + credential;
    // The encoded credential is listed beside the bare token because Base64 hides the token from a
    // plain text search: either form could turn up in a message.
    secrets_ = {conf_.APIToken, credential};
  }

  void Start() {
    polling::StartFetching(rt_, {conf_.PollInterval, std::string(kPath)},
                           [this](const base::Context& ctx, base::SysTime start,
                                  base::SysTime end) { return requestWindow(ctx, start, end); });
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  polling::WindowResult requestWindow(const base::Context& ctx, base::SysTime start,
                                      base::SysTime end) {
    // The map is pruned by the window's start before any page is read; ids added by the pages
    // below then stay for the windows that follow.
    dedupe_.Prune(start);
    polling::WindowResult out;
    // Both bounds go under the same filter key, start first and end second. At 100 records a page,
    // a window of 250 records takes three requests.
    std::string url = baseURL_ + std::string(kPath) +
                      "?filter[created_at][]=" + base::FormatRFC3339(start) +
                      "&filter[created_at][]=" + base::FormatRFC3339(end) + "&page[size]=100";
    for (;;) {
      // Asked before each request, so a stop or an ended context is noticed between pages. Records
      // kept from earlier pages stay in `out` beside the error.
      if ((out.Err = polling::BeforePage(rt_.Stop(), ctx))) return out;
      rt_.Log().Debug("requesting from " + url);
      polling::LogRequest req{url,
                              {{"Content-Type", "application/json"}, {"Authorization", auth_}},
                              "zendesk api",
                              secrets_};
      base::Expected<std::string> body = polling::GetLogPage(ctx, http_, req);
      if (!body) {
        out.Err = std::move(body).error();
        return out;
      }
      base::Expected<AuditPage> page = Decode(*body);
      if (!page) {
        out.Err = polling::MarkRetry(
            base::Wrapf(std::move(page).error(), "zendesk api invalid json: {}"));
        return out;
      }
      for (utils::Dict& rec : page->Logs) {
        // The id is taken in a statement of its own because the call below moves `rec`, and C++
        // fixes no order between the arguments of a call.
        std::string id = RecordID(rec);
        polling::KeepNew(rt_, dedupe_, std::move(id), std::move(rec), "created_at",
                         base::ParseRFC3339, out.Records);
      }
      // has_more alone decides the end: a next link on the last page is ignored, while a missing
      // link with more to come is an error, since returning normally would pass a partial window
      // off as complete.
      if (!page->HasMore) return out;
      if (page->Next.empty()) {
        out.Err = polling::MarkRetry(base::Error("zendesk pagination has_more without links.next"));
        return out;
      }
      // Tested before the link becomes `url`, because the next turn attaches the Authorization
      // header to whatever `url` holds. Unlike the two errors above, this one is not passed
      // through MarkRetry.
      if (!polling::SameOriginLink(baseURL_, page->Next)) {
        out.Err = base::Errorf("zendesk pagination links.next {} is not on the origin of {}",
                               base::Quote(page->Next), base::Quote(baseURL_));
        return out;
      }
      // The link replaces the whole URL, so the time filter and page size of later requests are
      // those the link carries.
      url = std::move(page->Next);
    }
  }

  ZendeskConfig conf_;
  std::string baseURL_, auth_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  polling::IdMap dedupe_;  // the collection task's own
  polling::Runtime rt_;    // last: its task ends before the members above go
};

}  // namespace

// Stops at the first missing value. The domain is required even when BaseURL is set and takes its
// place in the requests.
base::Expected<void> ZendeskConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (APIToken.empty()) return base::Error("missing api token");
  if (ZendeskDomain.empty())
    return base::Error("missing zendesk domain (e.g. example.zendesk.com)");
  if (ZendeskEmail.empty()) return base::Error("missing zendesk email");
  return {};
}

base::Expected<utils::Started> NewZendeskAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         ZendeskConfig conf) {
  return polling::Launch<ZendeskAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewZendeskAdapter(const base::Context& ctx, ZendeskConfig conf) {
  return NewZendeskAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_zendesk
