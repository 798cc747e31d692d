#include "support/google/errors.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "support/vendorerr/errors.h"
#include "support/vendorerr/redact.h"

namespace google {
namespace {

constexpr size_t kShownBody = 512;

std::string StringMember(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The body as an error text may show it. Redacted before it is cut, so that the cut cannot
// leave the start of a secret that redaction would no longer recognise; no more is looked at
// than vendorerr reads of any refusal.
std::string Shown(std::string_view body, std::span<const std::string> secrets) {
  std::string clean = vendorerr::Redact(body.substr(0, vendorerr::kMaxBody), false, secrets);
  if (clean.size() <= kShownBody && body.size() <= vendorerr::kMaxBody) return clean;
  clean.resize(std::min(clean.size(), kShownBody));
  return clean + "...";
}

}  // namespace

base::Error ParseHTTPError(int status, std::string url, std::string body,
                           std::span<const std::string> secrets) {
  auto detail = std::make_shared<HTTPError>();
  detail->StatusCode = status;
  detail->URL = std::move(url);
  detail->Body = std::move(body);
  if (base::Expected<base::Value> doc = base::ParseJSON(detail->Body); doc && doc->is_object()) {
    if (const base::Value* e = doc->get_object().if_contains("error"); e && e->is_object()) {
      const base::Object& env = e->get_object();
      if (const base::Value* list = env.if_contains("errors"); list && list->is_array() &&
                                                               !list->get_array().empty() &&
                                                               list->get_array()[0].is_object()) {
        detail->Reason = StringMember(list->get_array()[0].get_object(), "reason");
      }
      if (detail->Reason.empty()) detail->Reason = StringMember(env, "status");
    }
  }
  const std::string shown = Shown(detail->Body, secrets);
  // The reason comes out of the same body, and is redacted as the rest of it is.
  std::string text =
      detail->Reason.empty()
          ? fmt::format("unexpected status code {} for {}: {}", status, base::Quote(detail->URL),
                        shown)
          : fmt::format("unexpected status code {} ({}) for {}: {}", status,
                        vendorerr::OneLine(vendorerr::Redact(detail->Reason, true, secrets)),
                        base::Quote(detail->URL), shown);
  return base::Error(std::move(text)).WithStatus(status).WithDetail(std::move(detail));
}

bool IsCancellation(const base::Error& err) { return err.Is(base::ErrorKind::kCancelled); }

bool IsTransientError(const base::Error& err) {
  if (const HTTPError* h = err.As<HTTPError>()) {
    if (h->StatusCode == 403) {
      return h->Reason == "rateLimitExceeded" || h->Reason == "userRateLimitExceeded" ||
             h->Reason == "backendError";
    }
    return h->StatusCode == 429 || (h->StatusCode >= 500 && h->StatusCode <= 599);
  }
  if (err.Is(base::ErrorKind::kCancelled) || err.Is(base::ErrorKind::kTimeout)) return false;
  return err.As<TransportError>() != nullptr;
}

bool IsCredentialRefusal(const base::Error& err) {
  if (!err.As<TokenError>()) return false;
  if (err.As<SigningError>()) return true;
  const HTTPError* h = err.As<HTTPError>();
  return h && h->StatusCode >= 400 && h->StatusCode <= 499 && h->StatusCode != 408 &&
         !IsTransientError(err);
}

}  // namespace google
