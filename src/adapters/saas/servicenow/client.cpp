/*
 * Builds one GET for a page of a table, sends it with basic credentials and sorts the outcome: a
 * page, a request that could not be formed (kInvalid), one that got no answer (marked with
 * ExecuteMark), a body that broke off, or a non-200 status carrying an HTTPError. The feeds' retry
 * decision rests on this sorting, through IsExecuteFailure and the HTTPError's status and wait.
 * The authorization header and the strings to redact are made once, in the constructor, and only
 * read afterwards.
 */
#include "adapters/saas/servicenow/client.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/encoding.h"
#include "base/strings.h"
#include "support/polling/launch.h"
#include "support/polling/records.h"
#include "support/utils/retry_after.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_servicenow {
namespace {

constexpr size_t kQuotedBody = 512;

// Holds no data: its presence among an error's details is the whole message that IsExecuteFailure
// looks for.
struct ExecuteMark : base::ErrorDetail {};

net::HTTPClientOptions TableHTTP() {
  net::HTTPClientOptions o = polling::VendorHTTP();
  o.Timeout = std::chrono::seconds(60);
  return o;
}

// "<what> %q: %v" with the URL, keeping the cause.
base::Error failure(std::string_view what, const std::string& url, base::Error cause) {
  // The text must be made before the next line moves the cause away.
  std::string text = fmt::format("{} {}: {}", what, base::Quote(url), cause.Text());
  return base::Wrap(std::move(cause), std::move(text));
}

}  // namespace

bool IsExecuteFailure(const base::Error& err) { return err.As<ExecuteMark>() != nullptr; }

ServiceNowClient::ServiceNowClient(std::string baseURL, std::string username, std::string password)
    : baseURL_(std::move(baseURL)), http_(TableHTTP()) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  const std::string credential = base::Base64Encode(username + ":" + password);
  auth_ = "Basic " + credential;
  // The encoded credential is listed beside the password because an answer that echoes the request
  // header would show that form. The password is moved only after the credential has been built
  // from it.
  secrets_ = {std::move(password), credential};
}

base::Expected<TablePage> ServiceNowClient::GetTable(const base::Context& ctx,
                                                     std::string_view table,
                                                     const net::Values& query) {
  net::HTTPRequest req;
  req.URL =
      baseURL_ + "/api/now/v2/table/" + net::PathEscape(table) + "?" + net::EncodeQuery(query);
  base::Expected<net::Url> parsed = net::Url::Parse(req.URL);
  if (parsed && parsed->Scheme() != "http" && parsed->Scheme() != "https") {
    parsed = base::Errorf("unsupported protocol scheme {}", base::Quote(parsed->Scheme()));
  }
  // These failures carry no ExecuteMark, so the adapter does not retry a URL that would fail the
  // same way again.
  if (!parsed || parsed->Host().empty()) {
    base::Error cause = parsed ? base::Error("no host in URL") : std::move(parsed).error();
    return failure("failed to create request", req.URL, std::move(cause))
        .WithKind(base::ErrorKind::kInvalid);
  }
  req.Headers.Add("Authorization", auth_);
  req.Headers.Add("Accept", "application/json");
  int head = 0;
  base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(ctx, http_, req, SIZE_MAX, &head);
  if (!resp) {
    // With the answer's head seen, the exchange itself succeeded and its body failed.
    if (head != 0) {
      return failure("failed to read response", req.URL, std::move(resp).error());
    }
    return failure("failed to execute request", req.URL, std::move(resp).error())
        .WithDetail(std::make_shared<ExecuteMark>());
  }
  if (resp->Status != 200) {
    auto detail = std::make_shared<HTTPError>();
    detail->StatusCode = resp->Status;
    detail->URL = req.URL;
    // Redaction comes before the cut below: a secret lying across the 512-byte boundary would
    // otherwise be halved and no longer match.
    detail->Body = vendorerr::Redact(resp->Body, false, secrets_);
    detail->RetryAfter =
        utils::ParseRetryAfter(resp->Headers.Get("Retry-After").value_or(""), ctx.GetClock().Now(),
                               {.Signed = true, .Dates = false})
            .value_or(base::Duration{0});
    std::string quoted = detail->Body.size() > kQuotedBody
                             ? detail->Body.substr(0, kQuotedBody) + "..."
                             : detail->Body;
    return base::Errorf("unexpected status code {} for {}: {}", resp->Status, base::Quote(req.URL),
                        quoted)
        .WithStatus(resp->Status)
        .WithDetail(std::move(detail));
  }
  return TablePage{std::move(resp->Body), polling::HasNextLink(resp->Headers)};
}

}  // namespace vrx_servicenow
