/*
 * Carries one page query to the portal and turns the answer into records. Post yields the raw body
 * or an error, and IsTransientError tells the adapter's retry loop whether that error deserves
 * another attempt. A good body goes to ExtractItems, whose records are then keyed by RecordID and
 * stamped through ParseTimestamp. FormatWindowTime writes the dates of a windowed query, and
 * DefaultFeeds supplies the feeds that Validate falls back on. Only the client holds state; the
 * free functions work from their arguments alone.
 */
#include "adapters/security/threatlocker/threatlocker_api.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"
#include "support/polling/launch.h"
#include "support/polling/records.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_threatlocker {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodyQuote = 512;

// Marks a failed exchange, as distinct from an answer that came back.
struct ExchangeFailed : base::ErrorDetail {};

// Names the keys without their values, so that an error about an unexpected answer shows its shape
// and not its data: {"a":1,"b":2} gives "[a b]".
std::string KeyList(const base::Object& o) {
  std::string out = "[";
  for (const auto& kv : o) {
    if (out.size() > 1) out += ' ';
    out += kv.key();
  }
  return out + "]";
}

}  // namespace

base::Error HTTPError(int status, const std::string& url, std::string_view body) {
  // A body of 600 bytes is quoted as its first 512 and "...", one of exactly 512 in full. The
  // status travels on the error because IsTransientError and the adapter's 401/403 message read it
  // from there.
  std::string quoted(body.substr(0, kBodyQuote));
  if (body.size() > kBodyQuote) quoted += "...";
  return base::Errorf("unexpected status code {} for {}: {}", status, base::Quote(url), quoted)
      .WithStatus(status);
}

ThreatLockerClient::ThreatLockerClient(std::string baseURL, std::string apiKey,
                                       std::string managedOrgID)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      managedOrgID_(std::move(managedOrgID)),
      http_([] {
        net::HTTPClientOptions o = polling::VendorHTTP();
        o.Timeout = 60s;
        return o;
      }()) {}

base::Expected<std::string> ThreatLockerClient::Post(const base::Context& ctx,
                                                     std::string_view path,
                                                     const base::Object& body) {
  // The join below adds the slash itself, and ResolveBaseURL has already stripped those at the end
  // of the root.
  if (path.starts_with('/')) path.remove_prefix(1);
  net::HTTPRequest req;
  req.Method = "POST";
  req.URL = baseURL_ + "/" + std::string(path);
  req.Body = base::WriteJSON(body, base::KeyOrder::kSorted);
  // An unparseable URL is reported before anything is sent and without the ExchangeFailed mark, as
  // repeating it could not help.
  if (base::Expected<net::Url> u = net::Url::Parse(req.URL); !u) {
    return base::Wrapf(std::move(u).error(), "failed to create request {1}: {0}",
                       base::Quote(req.URL));
  }
  req.Headers.Add("Authorization", apiKey_);
  req.Headers.Add("Content-Type", "application/json");
  req.Headers.Add("Accept", "application/json");
  // The name as the portal's own clients write it.
  if (!managedOrgID_.empty()) req.Headers.Add("Managedorganizationid", managedOrgID_);
  // Stays 0 until an answer has begun, which tells a body that broke off from an exchange that
  // failed outright. Only the latter gets the ExchangeFailed mark that makes it retryable.
  int head = 0;
  base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(ctx, http_, req, SIZE_MAX, &head);
  if (!resp) {
    if (head != 0) {
      return base::Wrapf(std::move(resp).error(), "failed to read response {1}: {0}",
                         base::Quote(req.URL));
    }
    return base::Wrapf(std::move(resp).error(), "failed to execute request {1}: {0}",
                       base::Quote(req.URL))
        .WithDetail(std::make_shared<ExchangeFailed>());
  }
  if (resp->Status != 200) {
    // The key is removed from the whole body before HTTPError shortens it. Cutting first could
    // leave part of a key at the cut, which would no longer match.
    const std::vector<std::string> secrets{apiKey_};
    return HTTPError(resp->Status, req.URL, vendorerr::Redact(resp->Body, false, secrets));
  }
  return std::move(resp->Body);
}

// Decides by status first: 429 and 503 are tried again, 404 is not. Errors without a status depend
// on the mark set by Post.
bool IsTransientError(const base::Error& err) {
  if (err.Kind() == base::ErrorKind::kStatus && err.Status() != 0) {
    return err.Status() == 429 || (err.Status() >= 500 && err.Status() <= 599);
  }
  // Must come before the mark is looked up, since Post marks every exchange that failed before an
  // answer, cancelled and timed-out ones included.
  if (err.Is(base::ErrorKind::kCancelled) || err.Is(base::ErrorKind::kTimeout)) return false;
  return err.As<ExchangeFailed>() != nullptr;
}

// Accepts a bare array or an object that wraps one, chosen by the first character. An empty answer
// or a null list is no error: it gives zero Elements, which the poll loop takes as a short and
// therefore last page.
base::Expected<Items> ExtractItems(std::string_view answer, const std::string& itemsPath) {
  answer = base::TrimSpace(answer);
  Items out;
  if (answer.empty()) return out;
  base::Value records;
  if (answer.front() == '[') {
    base::Expected<base::Value> v = base::ParseJSON(answer);
    if (!v || !v->is_array()) {
      return base::Errorf("invalid JSON array: {}", v ? "not an array" : v.error().Text());
    }
    records = std::move(*v);
  } else if (answer.front() == '{') {
    base::Expected<base::Value> v = base::ParseJSON(answer);
    if (!v || !v->is_object()) {
      return base::Errorf("invalid JSON object: {}", v ? "not an object" : v.error().Text());
    }
    base::Object& o = v->get_object();
    base::Value* found = nullptr;
    // A configured path is binding: if the key is absent the call fails and does not fall back on
    // the usual names.
    if (!itemsPath.empty()) {
      found = o.if_contains(itemsPath);
      if (!found) {
        return base::Errorf("items_path {} not present in response object (keys: {})",
                            base::Quote(itemsPath), KeyList(o));
      }
    } else {
      // The first key present wins, whatever its value, so the order matters when an answer has
      // several of them.
      for (const char* key :
           {"data", "pageItems", "items", "value", "result", "results", "records"}) {
        if ((found = o.if_contains(key))) break;
      }
      if (!found) {
        return base::Errorf(
            "could not locate a records array in response object (keys: {}); set items_path",
            KeyList(o));
      }
    }
    if (found->is_null()) return out;
    if (!found->is_array()) {
      return base::Errorf("response field is not an array: {}", base::WriteJSON(*found));
    }
    // Moved out here because found points into v, which ends with this block.
    records = std::move(*found);
  } else {
    return base::Error("response is neither a JSON array nor a JSON object");
  }
  base::Array& list = records.get_array();
  // Counted before filtering: 100 elements of which 3 are empty objects give Elements 100 and 97
  // Records, so a page size of 100 still reads as full and the caller can report 3 dropped.
  out.Elements = list.size();
  for (base::Value& v : list) {
    // A number beyond 64 bits or with an exponent is a double here, so only elements that are
    // no object, or an empty one, are unusable.
    if (!v.is_object() || v.get_object().empty()) continue;
    base::CleanNumbers(v);
    out.Records.emplace_back(std::move(v.get_object()));
  }
  return out;
}

namespace {

// Reads an id that may be text or a number. An empty string counts as absent, and values of other
// kinds are passed over, so the result is empty when nothing fits.
std::string FieldAsString(const utils::Dict& record, std::string_view path) {
  if (std::string s = record.FindOneString(path); !s.empty()) return s;
  for (const base::Value& v : record.FindOpaque(path)) {
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    if (v.is_double()) return std::to_string(utils::StandardInt(v).first);
  }
  return {};
}

}  // namespace

// Tries the feed's own field, then common names in order, then a hash of the whole record. The
// result is never empty, so records without an id do not all share one de-duplication key. With
// the hash, a record whose content changes counts as new.
std::string RecordID(const utils::Dict& record, const std::string& idField) {
  if (!idField.empty()) {
    if (std::string id = FieldAsString(record, idField); !id.empty()) return id;
  }
  for (const char* key :
       {"approvalRequestId", "actionId", "auditId", "id", "Id", "guid", "uniqueId"}) {
    if (std::string id = FieldAsString(record, key); !id.empty()) return id;
  }
  return "sha256:" + polling::ContentHash(record.ToValue());
}

std::optional<base::SysTime> ParseTimestamp(std::string_view text) {
  text = base::TrimSpace(text);
  if (base::Expected<base::SysTime> t = base::ParseRFC3339(text)) return *t;
  // A date and a time without an offset, joined by "T" or a blank, is UTC.
  if (text.size() < 19 || (text[10] != 'T' && text[10] != ' ')) return std::nullopt;
  // "2026-03-10 15:20:00" becomes "2026-03-10T15:20:00Z" and is parsed again. The length check
  // above also keeps the index 10 in range.
  std::string utc(text);
  utc[10] = 'T';
  utc += 'Z';
  if (base::Expected<base::SysTime> t = base::ParseRFC3339(utc)) return *t;
  return std::nullopt;
}

// Fractions are cut, not rounded: 123,456,789 nanoseconds are written as .123.
std::string FormatWindowTime(base::SysTime t) {
  const base::CivilTime c = base::ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.Year, c.Month, c.Day, c.Hour,
                     c.Minute, c.Second, c.Nanos / 1'000'000);
}

// Order, timestamp field and page limit stay unset here; Validate fills them in. The names must
// match those FeedEnabled compares.
std::vector<ThreatLockerFeed> DefaultFeeds(bool child) {
  auto feed = [](std::string name, std::string url, std::string id, base::Duration window,
                 base::Object params) {
    ThreatLockerFeed f;
    f.Name = std::move(name);
    f.URL = std::move(url);
    f.IDField = std::move(id);
    f.Window = window;
    f.Parameters = std::move(params);
    return f;
  };
  // The approval feed has no window, so each poll reads its list from page 1 and relies on the
  // de-duplicator. The child flag goes out under a different parameter name for the system audit.
  return {
      feed("approval_request", "ApprovalRequest/ApprovalRequestGetByParameters",
           "approvalRequestId", base::Duration(0),
           {{"statusId", 1}, {"showChildOrganizations", child}, {"showCurrentTierOnly", false}}),
      feed("unified_audit", "ActionLog/ActionLogGetByParametersV2", "actionLogId", 5min,
           {{"paramsFieldsDto", base::Array()},
            {"groupBys", base::Array()},
            {"exportMode", false},
            {"showTotalCount", false},
            {"showChildOrganizations", child},
            {"onlyTrueDenies", false},
            {"simulateDeny", false}}),
      feed("system_audit", "SystemAudit/SystemAuditGetByParameters", "systemAuditId", 5min,
           {{"viewChildOrganizations", child}}),
  };
}

}  // namespace vrx_threatlocker
