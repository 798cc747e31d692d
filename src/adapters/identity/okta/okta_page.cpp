/*
 * Fetches one log page and sorts the answer into a usable page or an error whose kind tells the
 * collector how to go on. RequestPage checks the URL, sends the request and passes any complete
 * response to answer, which judges the status first, then the body, then the next link. A page is
 * returned only when all three hold, so a bad link also withholds its events. The reading position
 * is not kept here; the caller passes the URL each time.
 */
#include "adapters/identity/okta/okta_page.h"

#include <algorithm>

#include "base/json.h"
#include "support/vendorerr/errors.h"
#include "support/vendorerr/read_body.h"

namespace vrx_okta {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxPageBody = 16 << 20;
constexpr size_t kMaxEvents = 1000;

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// The request's non-empty "after" parameter marks a continuation.
bool continues(const net::Url& u) {
  // An unreadable query counts as no continuation, and only the first "after" value is looked at.
  auto q = net::ParseQuery(u.Query());
  if (!q) return false;
  auto it = q->find("after");
  return it != q->end() && !it->second.empty() && !it->second.front().empty();
}

// The host and port as written, as an error text names them.
std::string writtenHost(const net::Url& u) {
  // A host containing a colon is an IPv6 literal; the brackets keep its colons apart from the one
  // before the port.
  std::string host = u.Host().find(':') != std::string::npos ? "[" + u.Host() + "]" : u.Host();
  if (!u.PortText().empty()) host += ":" + u.PortText();
  return host;
}

// A body that is not a JSON object with this code gives false. The code alone does not decide:
// answer also requires status 400 and a request that was a continuation.
bool continuationExpired(std::string_view body) {
  auto v = base::ParseJSON(body);
  if (!v || !v->is_object()) return false;
  const auto* code = v->as_object().if_contains("errorCode");
  return code && code->is_string() && code->as_string() == "E0000001";
}

}  // namespace

// Only errors built by invalid carry a PageError; retry, credential and continuation errors give
// kReasonNone.
utils::LookbackReason PageReasonOf(const base::Error& err) {
  const PageError* p = err.As<PageError>();
  return p ? p->Reason : utils::LookbackReason{kReasonNone};
}

PageClient::PageClient(net::Url endpoint, std::string apiKey)
    : endpoint_(std::move(endpoint)),
      secrets_{std::move(apiKey)},
      http_(net::HTTPClientOptions{.Timeout = 30s,
                                   .DialTimeout = 10s,
                                   .Proxy = net::ProxyMode::kOff,
                                   .Redirects = net::RedirectMode::kReturn}) {}

base::Error PageClient::fail(const base::ErrorId& kind, std::string_view detail,
                             const std::optional<base::Error>& cause) const {
  return vendorerr::Kind(base::Error(kind), detail, cause, secrets_);
}

base::Error PageClient::invalid(PageReason reason, std::string_view detail) const {
  return fail(ErrPageInvalid, detail).WithDetail(std::make_shared<PageError>(reason));
}

PageResult PageClient::RequestPage(const base::Context& ctx, std::string_view url) {
  // Every URL is checked before the key is attached, the starting position included, so a rejected
  // one is never requested.
  if (auto reason = ValidateContinuation(endpoint_, url)) {
    return {invalid(*reason, "request URL was rejected as a continuation"), 0s};
  }
  auto requestURL = net::Url::Parse(url);
  if (!requestURL) {
    return {invalid(kReasonLinkInvalid, "building request: " + requestURL.error().Text()), 0s};
  }
  net::HTTPRequest req;
  req.URL = std::string(url);
  req.Headers.Add("Authorization", "SSWS " + secrets_.front());
  req.Headers.Add("Accept", "application/json");
  int headStatus = 0;
  // One byte beyond the limit is asked for, so that a body of exactly 16 MiB can be told from a
  // longer one.
  auto response = vendorerr::ReadBody(ctx, http_, req, kMaxPageBody + 1, &headStatus);
  if (!response) {
    const base::Error& e = response.error();
    // A status of 200 here means the headers arrived and the body then failed. Only the text
    // differs; both cases are retried.
    if (headStatus == 200) {
      return {fail(ErrRequestRetry, "reading response body: " + e.Text(), e), 0s};
    }
    return {fail(ErrRequestRetry, e.Text(), e), 0s};
  }
  return answer(*requestURL, *response, ctx.GetClock().Now());
}

PageResult PageClient::answer(const net::Url& requestURL, const net::HTTPResponse& response,
                              base::SysTime now) {
  const int status = response.Status;
  base::Duration delay = RateDelay(response.Headers, now);
  // Retry-After can lengthen the wait but not shorten it: a rate delay of 5 s with a Retry-After
  // of 20 s gives 20 s, and the reverse gives 20 s too.
  if (status == 429 || status >= 500) {
    if (auto ra = response.Headers.Get("Retry-After")) {
      delay = std::max(delay, RetryAfter(*ra, now));
    }
  }
  if (status != 200) {
    const std::string detail =
        vendorerr::HTTPText(response, response.Body, response.Truncated, secrets_);
    if (status == 401 || status == 403) return {fail(ErrCredentialsRejected, detail), delay};
    if (status == 429 || status >= 500) return {fail(ErrRequestRetry, detail), delay};
    // This must come before the general 400 case below, which would otherwise report an expired
    // continuation as a bad request and keep look-back from restarting.
    if (status == 400 && continues(requestURL) && continuationExpired(response.Body)) {
      return {fail(ErrContinuationRejected, detail), delay};
    }
    if (status >= 300 && status <= 399) {
      auto [reason, text] = RedirectDetail(endpoint_, requestURL, response);
      return {invalid(reason, text + "; " + detail), delay};
    }
    if (status == 404) {
      return {
          invalid(kReasonNotFound, detail + " (is the adapter URL the Okta organization address?)"),
          delay};
    }
    if (status == 400) return {invalid(kReasonBadRequest, detail), delay};
    return {invalid(kReasonStatus, detail), delay};
  }

  // Checked before parsing, so a cut-off body is reported as too large and not as broken JSON.
  if (response.Truncated || response.Body.size() > kMaxPageBody) {
    return {fail(ErrRequestRetry, "response body exceeds 16 MiB"), delay};
  }
  auto decoded = base::ParseJSON(response.Body);
  // Filled with the first reason the body is not a list of objects. A null passes this test and is
  // refused below with its own text; after both tests the array and object accesses further down
  // cannot fail. An empty list is a valid page.
  std::optional<std::string> shape;
  if (!decoded) {
    shape = decoded.error().Text();
  } else if (!decoded->is_array() && !decoded->is_null()) {
    shape = "cannot decode " + std::string(base::KindName(*decoded)) + " into a list of events";
  } else if (decoded->is_array()) {
    for (const base::Value& v : decoded->as_array()) {
      if (!v.is_object()) {
        shape = "cannot decode " + std::string(base::KindName(v)) + " into an event";
        break;
      }
    }
  }
  if (shape) {
    return {
        invalid(kReasonNotLogPage,
                "response is not a log page: decoding JSON response: " + *shape + "; received " +
                    vendorerr::HTTPText(response, response.Body, false, secrets_)),
        delay};
  }
  if (decoded->is_null() || decoded->as_array().size() > kMaxEvents) {
    return {invalid(kReasonNotLogPage,
                    "response is not a log page (null or more than 1000 events); received " +
                        vendorerr::HTTPText(response, response.Body, false, secrets_)),
            delay};
  }

  // Even an empty page needs a next link, because the collector has no other way to continue. Link
  // errors return no delay, which leaves the wait to the collector's backoff.
  std::vector<std::string> links;
  for (std::string_view v : response.Headers.Values("Link")) links.emplace_back(v);
  auto next = NextLink(links);
  if (!next) {
    return {invalid(kReasonLinkHeader,
                    "response Link header has no single valid rel=\"next\" link: " + joined(links)),
            0s};
  }
  // Checked now, although RequestPage would check it again, so that the page is refused before its
  // events are delivered. The collector then asks for the same page again and skips nothing.
  if (auto reason = ValidateContinuation(endpoint_, *next)) {
    if (*reason == kReasonLinkHost) {
      auto u = net::Url::Parse(*next);
      const std::string host =
          u && !u->Host().empty() ? "host " + writtenHost(*u) : std::string("no host");
      return {invalid(kReasonLinkHost, "response next link names " + host +
                                           ", not the configured host " + writtenHost(endpoint_) +
                                           "; links to another host are never followed: " + *next),
              0s};
    }
    return {invalid(*reason, "response next link was rejected as a continuation: " + *next), 0s};
  }

  OktaPage page;
  page.Items.reserve(decoded->as_array().size());
  for (base::Value& v : decoded->as_array()) {
    // Runs on the value in place, before its object is moved into the page.
    base::CleanNumbers(v);
    page.Items.emplace_back(std::move(v.as_object()));
  }
  page.Next = std::move(*next);
  // The delay is returned twice: the collector reads the page's copy after success and the
  // result's copy after a failure.
  page.Delay = delay;
  return {std::move(page), delay};
}

}  // namespace vrx_okta
