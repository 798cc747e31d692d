/*
 * Exchanges requests with the console over HTTP and turns its JSON answers into pages of records.
 * REST reads and GraphQL queries take the same path: the URL is built on the base URL, send adds
 * the token and runs the exchange, a status other than 200 becomes an error, and the body is
 * decoded into a page. Some failures carry a status or a detail type, from which IsTransientError
 * tells whether another attempt may help. The client keeps no paging state, so the caller has to
 * put a page's cursor into its next query.
 */
#include "adapters/security/sentinel_one/s1_client.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"
#include "support/polling/launch.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_sentinelone {
namespace {

using namespace std::chrono_literals;

// A failed exchange, as distinct from an answer that came back.
struct ExchangeFailed : base::ErrorDetail {};

// The error gets neither a status nor a detail, so IsTransientError does not count an unreadable
// answer as one to ask for again.
base::Error DecodeError(const std::string& url, std::string_view why) {
  return base::Errorf("failed to decode response {}: {}", base::Quote(url), why);
}

// An optional text member: absent or null is none; another kind is undecodable.
base::Expected<std::optional<std::string>> OptionalText(const base::Object& o,
                                                        std::string_view key) {
  const base::Value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return base::Errorf("{} is a {}, not a string", key, base::KindName(*v));
  return std::optional<std::string>(std::string(v->get_string()));
}

// The objects of a list member; absent or null is none.
base::Expected<std::vector<base::Object*>> Objects(base::Object& o, std::string_view key) {
  // The pointers lead into the parsed document, so they hold only while it lives and its list is
  // not changed. Callers may move the objects out through them.
  std::vector<base::Object*> out;
  base::Value* v = o.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return base::Errorf("{} is a {}, not a list", key, base::KindName(*v));
  for (base::Value& e : v->get_array()) {
    // One element of the wrong kind fails the whole list, so a page is not returned with records
    // silently left out.
    if (!e.is_object()) {
      return base::Errorf("an element of {} is a {}, not an object", key, base::KindName(e));
    }
    out.push_back(&e.get_object());
  }
  return out;
}

base::Expected<base::Object*> OptionalObject(base::Object& o, std::string_view key) {
  base::Value* v = o.if_contains(key);
  // Null stands for "absent" here and is no error, so callers have to test the pointer as well as
  // the Expected around it.
  if (!v || v->is_null()) return static_cast<base::Object*>(nullptr);
  if (!v->is_object()) return base::Errorf("{} is a {}, not an object", key, base::KindName(*v));
  return &v->get_object();
}

}  // namespace

std::string PagedData::NextPageCursor() const {
  // The outer optional tells whether the pagination object decides, the inner one holds its text.
  // With "" there and "abc" at the top level the result is empty, which ends the paging; without a
  // pagination cursor it is "abc".
  if (PaginationNextCursor && *PaginationNextCursor) return **PaginationNextCursor;
  if (PaginationNextCursor) return {};
  return NextCursor.value_or("");
}

SentinelOneClient::SentinelOneClient(std::string baseURL, std::string apiToken)
    : baseURL_(std::move(baseURL)), apiToken_(std::move(apiToken)), http_([] {
        // Proxy from the environment, as the console may sit behind one; redirects stay
        // within the console's origin, since the token goes with every request.
        net::HTTPClientOptions o = polling::VendorHTTP();
        o.Proxy = net::ProxyMode::kEnvironment;
        return o;
      }()) {}

base::Expected<net::HTTPResponse> SentinelOneClient::send(const base::Context& ctx,
                                                          net::HTTPRequest& req) {
  base::Expected<net::Url> u = net::Url::Parse(req.URL);
  if (!u) {
    return base::Wrapf(std::move(u).error(), "failed to create request {1}: {0}",
                       base::Quote(req.URL));
  }
  // An unusable scheme is caught before the exchange and gets no ExchangeFailed detail, since a
  // further attempt would meet the same URL.
  if (u->Scheme() != "https" && u->Scheme() != "http") {
    const std::string why = u->Scheme().empty()
                                ? std::string("missing protocol scheme")
                                : "unsupported protocol scheme " + base::Quote(u->Scheme());
    return base::Errorf("failed to execute request {}: {}", base::Quote(req.URL), why)
        .WithKind(base::ErrorKind::kInvalid);
  }
  // The headers are added to the caller's request, which both callers build anew for each call.
  req.Headers.Add("Authorization", "Bearer " + apiToken_);
  req.Headers.Add("Content-Type", "application/json");
  // A head that is still zero after a failure means that no answer had begun, which picks the
  // message and the detail given below.
  int head = 0;
  base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(ctx, http_, req, SIZE_MAX, &head);
  if (!resp) {
    if (head != 0) {
      return base::Wrapf(std::move(resp).error(), "failed to read response body {1}: {0}",
                         base::Quote(req.URL));
    }
    // In the format {0} is the wrapped cause and {1} the URL, so the URL reads first. The detail
    // is what IsTransientError looks for.
    return base::Wrapf(std::move(resp).error(), "failed to execute request {1}: {0}",
                       base::Quote(req.URL))
        .WithDetail(std::make_shared<ExchangeFailed>());
  }
  return resp;
}

base::Error SentinelOneClient::statusError(const net::HTTPResponse& resp,
                                           const std::string& url) const {
  const std::vector<std::string> secrets{apiToken_};
  // The body may help to explain the status, so it goes into the message, passed through Redact
  // with the token named as a secret. The status is attached for IsTransientError.
  return base::Errorf("unexpected status code {} for {}: {}", resp.Status, base::Quote(url),
                      vendorerr::Redact(resp.Body, false, secrets))
      .WithStatus(resp.Status);
}

base::Expected<PagedData> SentinelOneClient::GetFromAPI(const base::Context& ctx,
                                                        std::string_view path,
                                                        const net::Values& query) {
  net::HTTPRequest req;
  // The two parts are joined as they are: the base URL must not end in a slash and the path must
  // begin with one. The adapter's constructor sees to both for the REST feeds.
  req.URL = baseURL_ + std::string(path);
  if (!query.empty()) req.URL += "?" + net::EncodeQuery(query);
  TRY_ASSIGN(net::HTTPResponse resp, send(ctx, req));
  if (resp.Status != 200) return statusError(resp, req.URL);
  base::Expected<base::Value> doc = base::ParseJSON(resp.Body);
  if (!doc) return DecodeError(req.URL, doc.error().Text());
  if (!doc->is_object()) return DecodeError(req.URL, "the answer is no JSON object");
  base::Object& o = doc->get_object();
  PagedData page;
  base::Expected<std::vector<base::Object*>> data = Objects(o, "data");
  if (!data) return DecodeError(req.URL, data.error().Text());
  // The records are moved out of the document, which leaves its other members in place for the
  // cursor reads below.
  for (base::Object* record : *data) page.Data.emplace_back(std::move(*record));
  base::Expected<std::optional<std::string>> next = OptionalText(o, "nextCursor");
  if (!next) return DecodeError(req.URL, next.error().Text());
  page.NextCursor = std::move(*next);
  base::Expected<base::Object*> pagination = OptionalObject(o, "pagination");
  if (!pagination) return DecodeError(req.URL, pagination.error().Text());
  if (*pagination && (*pagination)->contains("nextCursor")) {
    base::Expected<std::optional<std::string>> c = OptionalText(**pagination, "nextCursor");
    if (!c) return DecodeError(req.URL, c.error().Text());
    // A null cursor counts as absent, so the top-level one decides.
    if (*c) page.PaginationNextCursor = std::move(*c);
  }
  return page;
}

base::Expected<UnifiedAlertsPage> SentinelOneClient::PostUnifiedAlertsQuery(
    const base::Context& ctx, std::string_view path, const GraphQLRequest& request) {
  net::HTTPRequest req;
  req.Method = "POST";
  req.URL = baseURL_ + std::string(path);
  base::Object body;
  if (!request.OperationName.empty()) body["operationName"] = request.OperationName;
  body["query"] = request.Query;
  if (!request.Variables.empty()) body["variables"] = request.Variables;
  req.Body = base::WriteJSON(body);
  req.Headers.Add("Accept", "application/json");
  TRY_ASSIGN(net::HTTPResponse resp, send(ctx, req));
  if (resp.Status != 200) return statusError(resp, req.URL);
  base::Expected<base::Value> doc = base::ParseJSON(resp.Body);
  if (!doc) return DecodeError(req.URL, doc.error().Text());
  if (!doc->is_object()) return DecodeError(req.URL, "the answer is no JSON object");
  base::Object& o = doc->get_object();
  // The messages are gathered before the data is looked at, because the data decides what they
  // are: warnings beside a page, or the text of a failure.
  std::vector<std::string> messages;
  base::Expected<std::vector<base::Object*>> errors = Objects(o, "errors");
  if (!errors) return DecodeError(req.URL, errors.error().Text());
  for (base::Object* e : *errors) {
    base::Expected<std::optional<std::string>> m = OptionalText(*e, "message");
    if (!m) return DecodeError(req.URL, m.error().Text());
    // An error without a message still adds an entry, so that the list is not empty when the
    // console did report errors.
    messages.push_back(m->value_or(""));
  }
  base::Expected<base::Object*> data = OptionalObject(o, "data");
  if (!data) return DecodeError(req.URL, data.error().Text());
  // A missing data member and a missing alerts member both end as a null pointer and share the
  // failure branch below.
  base::Expected<base::Object*> alerts =
      *data ? OptionalObject(**data, "alerts") : base::Expected<base::Object*>(nullptr);
  if (!alerts) return DecodeError(req.URL, alerts.error().Text());
  if (!*alerts) {
    if (messages.empty()) messages.push_back("response has no data.alerts");
    std::string joined;
    // "a" and "b" are joined as "a; b".
    for (const std::string& m : messages) joined += (joined.empty() ? "" : "; ") + m;
    return base::Errorf("graphql errors from {}: {}", base::Quote(req.URL), joined)
        .WithDetail(std::make_shared<GraphQLFailure>());
  }
  UnifiedAlertsPage page;
  page.Warnings = std::move(messages);
  base::Expected<base::Object*> info = OptionalObject(**alerts, "pageInfo");
  if (!info) return DecodeError(req.URL, info.error().Text());
  if (*info) {
    // An absent or null flag leaves HasNextPage false, so such a page reads as the last one.
    if (const base::Value* more = (*info)->if_contains("hasNextPage"); more && !more->is_null()) {
      if (!more->is_bool()) return DecodeError(req.URL, "hasNextPage is no boolean");
      page.HasNextPage = more->get_bool();
    }
    base::Expected<std::optional<std::string>> end = OptionalText(**info, "endCursor");
    if (!end) return DecodeError(req.URL, end.error().Text());
    page.EndCursor = std::move(*end);
  }
  base::Expected<std::vector<base::Object*>> edges = Objects(**alerts, "edges");
  if (!edges) return DecodeError(req.URL, edges.error().Text());
  for (base::Object* edge : *edges) {
    base::Expected<base::Object*> node = OptionalObject(*edge, "node");
    if (!node) return DecodeError(req.URL, node.error().Text());
    // An edge without a node is passed over, so a page can hold fewer nodes than the answer had
    // edges.
    if (*node) page.Nodes.emplace_back(std::move(**node));
  }
  return page;
}

bool IsTransientError(const base::Error& err) {
  // A status decides by itself, before the details are looked at: 429 and 503 give true, 404 gives
  // false.
  if (err.Kind() == base::ErrorKind::kStatus && err.Status() != 0) {
    return err.Status() == 429 || (err.Status() >= 500 && err.Status() <= 599);
  }
  if (err.As<GraphQLFailure>()) return true;
  // Timeouts and cancellations of an exchange count too: the stop event, not the error, tells
  // a shutdown apart.
  return err.As<ExchangeFailed>() != nullptr;
}

std::string FormatConsoleTime(base::SysTime t) {
  const base::CivilTime c = base::ToCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.Year, c.Month, c.Day,
                                c.Hour, c.Minute, c.Second);
  // Digits below a microsecond are cut off, not rounded: 999 ns gives no fraction, and 500,000,000
  // ns gives "500000", trimmed to ".5". As micros is not zero here, the trimming stops at a digit
  // that is not 0.
  if (int micros = c.Nanos / 1000; micros != 0) {
    std::string frac = fmt::format("{:06}", micros);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<base::SysTime> ParseConsoleTime(std::string_view text) {
  // RFC 3339 also allows offsets such as "+02:00"; these are turned away before parsing, as is an
  // empty text.
  if (!text.ends_with('Z')) return std::nullopt;
  base::Expected<base::SysTime> t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace vrx_sentinelone
