#include "adapters/saas/harmony/gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "base/context.h"
#include "base/durations.h"
#include "base/timefmt.h"
#include "support/polling/launch.h"
#include "support/polling/retry.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_harmony {
namespace {

constexpr base::Duration kTokenMargin = std::chrono::seconds(60);
constexpr base::Duration kTokenLife = std::chrono::minutes(25);
constexpr int kAttempts = 4;

// About 2, 5 and 10 seconds, each within 20 % either way, so that tasks that failed together
// do not all come back at once.
base::Duration Backoff(int failed) {
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  constexpr base::Duration kBase[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                      std::chrono::seconds(10)};
  const base::Duration base = kBase[std::clamp(failed, 1, 3) - 1];
  const int64_t j = base.count() / 5;
  std::lock_guard<std::mutex> lock(mu);
  return base - base::Duration(j) +
         base::Duration(std::uniform_int_distribution<int64_t>(0, 2 * j - 1)(random));
}

// Timeouts and broken connections may mend by themselves, and so may a gateway's 502 to 504;
// a cancelled, refused or malformed request would only fail again.
bool Transient(const base::Error& err) {
  if (err.Is(base::ErrorKind::kStatus)) return err.Status() >= 502 && err.Status() <= 504;
  return !err.Is(base::ErrorKind::kCancelled) && !err.Is(base::ErrorKind::kInvalid) &&
         !err.Is(base::ErrorKind::kCertificate) && !err.Is(base::ErrorKind::kDenied) &&
         !err.Is(base::ErrorKind::kUnsupported);
}

// Seconds of a lifetime as the vendor wrote it, a float cut toward zero, within what a
// duration holds.
base::Duration LifeSeconds(double seconds) {
  constexpr double kMost = 9.2e9;
  return std::chrono::seconds(static_cast<int64_t>(std::clamp(std::trunc(seconds), -kMost, kMost)));
}

}  // namespace

const std::vector<std::string>& DefaultSaaS() {
  static const std::vector<std::string> saas = {"office365_emails", "google_mail"};
  return saas;
}

std::string_view EntityType(std::string_view saas) {
  if (saas == "office365_emails") return "office365_emails_email";
  if (saas == "google_mail") return "google_mail_email";
  return {};
}

std::string NewRequestID(base::SysTime now) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = ++counter;
  const auto t = static_cast<uint64_t>(now.time_since_epoch().count());
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", t >> 32, (t >> 16) & 0xffff, t & 0xffff,
                     (n >> 16) & 0xffff, n);
}

base::Error TaskCanceledError(std::string taskID, std::vector<std::string> details) {
  std::string text = "task " + taskID + " canceled by server";
  for (size_t i = 0; i < details.size(); ++i) text += (i == 0 ? ": " : "; ") + details[i];
  auto detail = std::make_shared<TaskCanceled>();
  detail->TaskID = std::move(taskID);
  detail->Details = std::move(details);
  return base::Error(std::move(text)).WithDetail(std::move(detail));
}

Gateway::Gateway(const HarmonyConfig& conf, polling::Runtime& rt)
    : baseURL_(conf.URL),
      clientID_(conf.ClientID),
      accessKey_(conf.AccessKey),
      rt_(rt),
      http_([] {
        net::HTTPClientOptions o = polling::VendorHTTP();
        o.Timeout = std::chrono::seconds(60);
        return o;
      }()),
      tokens_([this](const base::Context& ctx) { return mint(ctx); }, kTokenMargin, kTokenLife) {}

base::Expected<Gateway::Answer> Gateway::withRetry(const std::string& label,
                                                   const std::function<net::HTTPRequest()>& build,
                                                   const std::vector<std::string>& secrets) {
  polling::RetryLoop loop{
      .Settings = {.MaxAttempts = kAttempts},
      .Transient = Transient,
      .Stop = &rt_.Stop(),
      .Delay = Backoff,
      .OnRetry = [&](int n, base::Duration wait, const base::Error& err) {
        rt_.Log().Debug(fmt::format("{}: transient failure, retry {}/{} after {}: {}", label, n,
                                    kAttempts - 1, base::FormatDuration(wait), err.Text()));
      }};
  base::Expected<Answer> got =
      polling::Retry(rt_.Ctx(), loop, [&](const base::Context& ctx) -> base::Expected<Answer> {
        TRY_ASSIGN(net::HTTPResponse resp, vendorerr::ReadBody(ctx, http_, build()));
        if (resp.Status >= 502 && resp.Status <= 504) {
          return base::Errorf("{}: HTTP {}: {}", label, resp.Status,
                              vendorerr::Redact(resp.Body, false, secrets))
              .WithStatus(resp.Status);
        }
        return Answer{resp.Status, std::move(resp.Body)};
      });
  if (got) return got;
  base::Error err = std::move(got).error();
  if (polling::RetriesExhausted(err)) {
    std::string text = fmt::format("{}: exhausted {} attempts: {}", label, kAttempts, err.Text());
    return base::Wrap(std::move(err), std::move(text));
  }
  if (err.Is(base::ErrCancelled) && rt_.Stop().IsSet()) {
    return base::Wrap(std::move(err), label + ": aborted during retry backoff");
  }
  return err;
}

base::Expected<polling::MintedToken> Gateway::mint(const base::Context&) {
  const std::string url = baseURL_ + "/auth/external";
  base::Object form;
  form["clientId"] = clientID_;
  form["accessKey"] = accessKey_;
  const std::string body = base::WriteJSON(base::Value(std::move(form)));
  const std::vector<std::string> secrets{accessKey_};
  base::Expected<Answer> got = withRetry(
      "POST " + url,
      [&] {
        net::HTTPRequest req;
        req.Method = "POST";
        req.URL = url;
        req.Headers.Add("Accept", "application/json");
        req.Headers.Add("Content-Type", "application/json");
        req.Body = body;
        return req;
      },
      secrets);
  if (!got) return base::Wrapf(std::move(got).error(), "auth request: {}");
  const std::string text = vendorerr::Redact(got->Body, false, secrets);
  if (got->Status < 200 || got->Status > 299) {
    return base::Errorf("auth HTTP {}: {}", got->Status, text).WithStatus(got->Status);
  }
  base::Expected<base::Value> doc = base::ParseJSON(got->Body);
  if (!doc) return base::Wrapf(std::move(doc).error(), "auth decode: {}");
  if (!doc->is_object()) {
    return base::Errorf("auth decode: answer is a JSON {}, not an object", base::KindName(*doc));
  }
  utils::Dict data = utils::Dict(doc->get_object()).GetDict("data").first;
  auto [token, ok] = data.GetString("token");
  if (!ok || token.empty()) return base::Errorf("auth response missing token: {}", text);
  polling::MintedToken minted{std::move(token), std::nullopt};
  const base::Value* in = data.if_contains("expiresIn");
  if (in && in->is_number() && in->to_number<double>() != 0) {
    minted.Lifetime = LifeSeconds(in->to_number<double>());
  } else if (auto [expires, has] = data.GetString("expires"); has && !expires.empty()) {
    if (base::Expected<base::SysTime> at = base::ParseRFC1123(expires)) {
      minted.Lifetime = *at - rt_.GetClock().Now();
    }
  }
  return minted;
}

base::Expected<utils::Dict> Gateway::AuthRequest(std::string_view method, const std::string& path,
                                                 const base::Value* body,
                                                 const net::HeaderList& extra) {
  const std::string url = baseURL_ + path;
  const std::string label = std::string(method) + " " + url;
  const std::string encoded = body ? base::WriteJSON(*body) : std::string();
  TRY_ASSIGN(std::string token, tokens_.Get(rt_.Ctx()));
  auto send = [&](const std::string& bearer) {
    return withRetry(label,
                     [&] {
                       net::HTTPRequest req;
                       req.Method = std::string(method);
                       req.URL = url;
                       req.Headers.Add("Accept", "application/json");
                       if (body) req.Headers.Add("Content-Type", "application/json");
                       req.Headers.Add("Authorization", "Bearer " + bearer);
                       for (const auto& [name, value] : extra) req.Headers.Add(name, value);
                       req.Body = encoded;
                       return req;
                     },
                     {accessKey_, bearer});
  };
  TRY_ASSIGN(Answer got, send(token));
  if (got.Status == 401) {
    TRY_ASSIGN(token, tokens_.Renew(rt_.Ctx(), token));
    TRY_ASSIGN(got, send(token));
  }
  const std::vector<std::string> secrets{accessKey_, token};
  if (got.Status < 200 || got.Status > 299) {
    return base::Errorf("{}: HTTP {}: {}", label, got.Status,
                        vendorerr::Redact(got.Body, false, secrets))
        .WithStatus(got.Status);
  }
  if (got.Body.empty()) return utils::Dict();
  base::Expected<base::Value> doc = base::ParseJSON(got.Body);
  if (!doc || !doc->is_object()) {
    const std::string why =
        doc ? "answer is a JSON " + std::string(base::KindName(*doc)) + ", not an object"
            : doc.error().Text();
    return base::Errorf("decode response: {} (body={})", why,
                        vendorerr::Redact(got.Body, false, secrets));
  }
  base::CleanNumbers(*doc);
  return utils::Dict(std::move(doc->get_object()));
}

}  // namespace vrx_harmony
