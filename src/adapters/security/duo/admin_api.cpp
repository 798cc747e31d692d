/*
 * Reads Duo's authentication and administrator logs one page at a time over signed GET requests.
 * AuthLogs and AdminLogs build the parameters and pass them to get, which signs the request, sends
 * it, checks the answer's envelope and hands back the value under "response". Each then checks the
 * shape it expects and fills a LogPage, whose Next, when set, is what the caller passes back as
 * offset for the following page. The signature covers the exact date, path and query text, so get
 * builds each of these once and uses the same string for signing and sending.
 */
#include "adapters/security/duo/admin_api.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/timefmt.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_duo {
namespace {

// Not sent with the request: AdminLogs only compares against it to tell a full page from the last
// one. A value above the server's real page size would end paging after the first page.
constexpr size_t kAdminPageSize = 1000;

// Leaves only RFC 3986's unreserved characters as they are and writes every other byte as % and
// two uppercase hex digits, so "17,ab" becomes "17%2Cab". The unsigned char matters: a negative
// char would index outside kHex.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Moves the objects out of the list, which must not be read for its contents afterwards. Elements
// that are not objects are dropped, so the result can be shorter than the list.
std::vector<utils::Dict> Objects(base::Array& list) {
  std::vector<utils::Dict> out;
  out.reserve(list.size());
  for (base::Value& v : list) {
    if (v.is_object()) out.emplace_back(std::move(v.get_object()));
  }
  return out;
}

}  // namespace

// Sorts by key and then by value, before escaping, so the order in which a caller adds parameters
// has no effect: mintime=5 and limit=10 give "limit=10&mintime=5". No parameters give an empty
// string, for which get leaves out the question mark.
std::string CanonicalQuery(Params params) {
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

// Day and month names come from fixed tables, so the process locale cannot change the text that is
// signed.
std::string FormatDate(base::SysTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const base::CivilTime c = base::ToCivil(t);
  const int64_t days = base::DaysFromCivil(c.Year, c.Month, c.Day);
  // The second +7 and %7 keep the index from going negative for dates before 1970: day 0 gives 4,
  // Thursday, and day -5 gives -1, then 6, Saturday.
  const int64_t weekday = ((days + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} -0000", kDays[weekday], c.Day,
                     kMonths[c.Month - 1], c.Year, c.Hour, c.Minute, c.Second);
}

// Five lines with no newline after the last; an empty query still leaves its line in place. Only
// the host is lowercased, as the path and the escapes in the query are signed exactly as sent.
std::string SigningText(const std::string& date, const std::string& method, const std::string& host,
                        const std::string& path, const std::string& query) {
  return date + "\n" + method + "\n" + Lower(host) + "\n" + path + "\n" + query;
}

AdminAPI::AdminAPI(std::string integrationKey, std::string secretKey, std::string host,
                   base::Clock& clock)
    : ikey_(std::move(integrationKey)),
      skey_(std::move(secretKey)),
      host_(std::move(host)),
      clock_(clock),
      // A redirect is the vendor's answer, never a reason to sign for another host.
      http_(net::HTTPClientOptions{.Timeout = std::chrono::seconds(15),
                                   .DialTimeout = std::chrono::seconds(10),
                                   .Proxy = net::ProxyMode::kOff,
                                   .Redirects = net::RedirectMode::kReturn}) {}

base::Expected<base::Value> AdminAPI::get(const base::Context& ctx, const std::string& path,
                                          Params params) {
  const std::string query = CanonicalQuery(std::move(params));
  const std::string date = FormatDate(clock_.Now());
  const std::string signature =
      base::HmacSha512Hex(skey_, SigningText(date, "GET", host_, path, query));
  net::HTTPRequest req;
  req.URL = "https://" + host_ + path + (query.empty() ? "" : "?" + query);
  req.Headers.Add("Date", date);
  req.Headers.Add("Authorization", "Basic " + base::Base64Encode(ikey_ + ":" + signature));
  req.Headers.Add("User-Agent", "halvora");
  TRY_ASSIGN(net::HTTPResponse resp, vendorerr::ReadBody(ctx, http_, req));
  const std::string secrets[] = {skey_};
  // Parsed before the status is looked at, because an error answer may carry a JSON message that
  // says more than the raw body. The parse failing matters only for a 200.
  base::Expected<base::Value> doc = base::ParseJSON(resp.Body);
  if (resp.Status != 200) {
    std::string detail = vendorerr::Redact(resp.Body, true, secrets);
    if (doc && doc->is_object()) {
      const utils::Dict answer(doc->get_object());
      std::string message = answer.GetString("message").first;
      // A message "Denied" with the detail "bad key" reads "Denied: bad key". Without either, the
      // redacted body stands as the detail.
      if (auto [more, ok] = answer.GetString("message_detail"); ok) message += ": " + more;
      if (!message.empty()) detail = vendorerr::Redact(message, true, secrets);
    }
    return base::Errorf("status {}: {}", resp.Status, detail).WithStatus(resp.Status);
  }
  if (!doc || !doc->is_object()) {
    return base::Errorf("invalid JSON answer: {}",
                        doc ? std::string("not a JSON object") : doc.error().Text());
  }
  base::Object& answer = doc->get_object();
  const base::Value* stat = answer.if_contains("stat");
  // A 200 alone is not success: the envelope must also say OK.
  if (!stat || !stat->is_string() || stat->get_string() != "OK") {
    return base::Errorf("stat is not OK: {}", vendorerr::Redact(resp.Body, true, secrets));
  }
  base::Value* response = answer.if_contains("response");
  if (!response) return base::Error("answer without response");
  // May be of any JSON type, null included, so each caller checks for the one it needs.
  return std::move(*response);
}

base::Expected<LogPage> AdminAPI::AuthLogs(const base::Context& ctx, base::SysTime mintime,
                                           base::Duration window,
                                           const std::optional<std::string>& offset) {
  // Saturated: a feed that an entry dated near the end of time moved there must not wrap.
  const base::SysTime maxtime(base::SatAdd(mintime.time_since_epoch(), window));
  // Times go out in milliseconds here, while AdminLogs sends seconds. The range is worked out
  // again on every call, so a caller going through pages must pass the same mintime and window to
  // stay within the same range.
  Params params{{"limit", "1000"},
                {"maxtime", std::to_string(base::UnixMillis(maxtime))},
                {"mintime", std::to_string(base::UnixMillis(mintime))}};
  if (offset) params.emplace_back("next_offset", *offset);
  TRY_ASSIGN(base::Value response, get(ctx, "/admin/v2/logs/authentication", std::move(params)));
  if (!response.is_object()) return base::Error("authentication logs: response is no object");
  base::Value* logs = response.get_object().if_contains("authlogs");
  if (!logs || !logs->is_array()) return base::Error("authentication logs: no authlogs list");
  LogPage page;
  page.Records = Objects(logs->get_array());
  // The offset is the last entry's time and transaction id, passed back joined by a comma.
  if (const base::Value* meta = response.get_object().if_contains("metadata");
      meta && meta->is_object()) {
    if (const base::Value* next = meta->get_object().if_contains("next_offset");
        next && next->is_array() && !next->get_array().empty()) {
      std::string joined;
      for (const base::Value& part : next->get_array()) {
        if (!joined.empty()) joined += ',';
        // Strings go in without quotes and other values as JSON text, so [1700000000123, "ab"]
        // becomes "1700000000123,ab". The comma is escaped later, in CanonicalQuery.
        joined += part.is_string() ? std::string(part.get_string()) : base::WriteJSON(part);
      }
      page.Next = std::move(joined);
    }
  }
  return page;
}

base::Expected<LogPage> AdminAPI::AdminLogs(const base::Context& ctx, base::SysTime mintime,
                                            base::SysTime maxtime,
                                            const std::optional<std::string>& offset) {
  // An offset replaces mintime altogether. The upper bound is not sent, so a page can hold entries
  // later than maxtime, which here only decides whether to go on.
  Params params{{"mintime", offset ? *offset : std::to_string(base::UnixSeconds(mintime))}};
  TRY_ASSIGN(base::Value response, get(ctx, "/admin/v1/logs/administrator", std::move(params)));
  if (!response.is_array()) return base::Error("administrator logs: response is no list");
  LogPage page;
  // Counted on the list itself, since Objects may drop elements: 1000 entries with one non-object
  // leave 999 records, yet the page was full.
  const size_t count = response.get_array().size();
  page.Records = Objects(response.get_array());
  // A full page goes on from its last entry's second, as the API asks of a reader.
  if (count >= kAdminPageSize && !page.Records.empty()) {
    // With maxtime at second 500, a last entry at 400 gives Next "400", while one at 500 or later
    // ends the paging. A last entry without an integer timestamp gives no Next either.
    if (auto [last, ok] = page.Records.back().GetInt("timestamp");
        ok && static_cast<int64_t>(last) < base::UnixSeconds(maxtime)) {
      page.Next = std::to_string(last);
    }
  }
  return page;
}

}  // namespace vrx_duo
