/*
 * Sends vendor requests and turns each outcome into a body or an error that tells the caller
 * whether another try can help. GetLogPage escapes and checks the URL before sending, then marks
 * failed exchanges and retryable statuses through MarkRetry; its other errors stay unmarked, which
 * makes them final. Exchange and NonOK split similar work for callers that judge the status
 * themselves, and they mark nothing.
 */
#include "support/polling/log_request.h"

#include <cctype>
#include <limits>
#include <string>

#include "net/url.h"
#include "support/polling/retry.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace polling {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF,
// which a plain char may hold. '%' passes so that an escape already in the URL is not escaped
// again: "%5B" stays as it is instead of becoming "%255B".
bool QueryByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
    case '%':
    case '#':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapeQuery(std::string_view url) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : url.substr(q + 1)) {
    if (QueryByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // For '[' (0x5B) the high four bits give 5 and the low four give 11, which is 'B', so "%5B"
      // is written.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Expected<std::string> GetLogPage(const base::Context& ctx, net::HTTPClient& http,
                                       const LogRequest& req) {
  net::HTTPRequest request;
  request.URL = EscapeQuery(req.URL);
  TRY_ASSIGN(const net::Url url, net::Url::Parse(request.URL));
  if ((url.Scheme() != "http" && url.Scheme() != "https") || url.Host().empty()) {
    return base::Error("logs URL must be an absolute HTTP or HTTPS URL", base::ErrorKind::kInvalid);
  }
  request.Headers = req.Headers;
  base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(ctx, http, request);
  // A body that breaks off ends here too, with the same wording and mark, since no head flag is
  // passed to tell the cases apart.
  if (!resp) return MarkRetry(base::Wrapf(std::move(resp).error(), "http.Client.Do(): {}"));
  if (resp->Status == 200) return std::move(resp->Body);
  std::string retryAfter(resp->Headers.Get("Retry-After").value_or(""));
  base::Error err = base::Errorf("{} non-200: {}\nREQUEST: {}\nRESPONSE: {}", req.Vendor,
                                 resp->StatusLine, url.HasUserInfo() ? url.Redacted() : req.URL,
                                 vendorerr::Redact(resp->Body, false, req.Secrets))
                        .WithStatus(resp->Status);
  if (RetryableStatus(resp->Status)) return MarkRetry(std::move(err), std::move(retryAfter));
  return err;
}

base::Expected<net::HTTPResponse> Exchange(const base::Context& ctx, net::HTTPClient& http,
                                           const net::HTTPRequest& req) {
  int head = 0;
  base::Expected<net::HTTPResponse> resp =
      vendorerr::ReadBody(ctx, http, req, std::numeric_limits<size_t>::max(), &head);
  if (resp) return resp;
  // A nonzero head means the answer had begun, so the failure is worded as one of the body.
  if (head) return base::Wrapf(std::move(resp).error(), "read body error: {}");
  return base::Wrapf(std::move(resp).error(), "http.Client.Do(): {}");
}

base::Error NonOK(std::string_view vendor, const net::HTTPResponse& resp,
                  std::span<const std::string> secrets) {
  return base::Errorf("{} non-200: {}\nRESPONSE: {}", vendor, resp.StatusLine,
                      vendorerr::Redact(resp.Body, false, secrets))
      .WithStatus(resp.Status);
}

}  // namespace polling
