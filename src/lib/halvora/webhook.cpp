/*
 * Builds senders for an organization's hooks and posts JSON through them. NewWebhookSender looks
 * up the hook host, joins the organization id and hook name into the path and hands the sender a
 * transport of its own. Send then needs only that stored URL, secret and transport, and changes
 * none of them.
 */
#include "lib/halvora/webhook.h"

#include <chrono>

#include "base/compress.h"
#include "lib/halvora/http_transport.h"
#include "lib/halvora/organization.h"
#include "net/url.h"

namespace halvora {

namespace {

constexpr auto kSendLimit = std::chrono::seconds(30);
// A refusal is quoted up to this many bytes of its answer.
constexpr size_t kRefusalQuote = 128;

}  // namespace

WebhookSender::WebhookSender(std::string url, std::string secret,
                             std::unique_ptr<HttpTransport> http)
    : url_(std::move(url)), secret_(std::move(secret)), http_(std::move(http)) {}

// The moves and destructor are defaulted here because the header only forward-declares
// HttpTransport, and unique_ptr needs the complete type to delete it. A moved-from sender has a
// null transport, so neither Send nor Close may be called on it.
WebhookSender::WebhookSender(WebhookSender&&) noexcept = default;
WebhookSender& WebhookSender::operator=(WebhookSender&&) noexcept = default;
WebhookSender::~WebhookSender() = default;

base::Expected<void> WebhookSender::Send(const base::Value& value) const {
  // The newline is added before compression, so it is part of the JSON text the receiver unpacks.
  const std::string body = base::GzipCompress(base::WriteJSON(value) + "\n");
  const HeaderList headers = {{"Content-Type", "application/json"},
                              {"Content-Encoding", "gzip"},
                              {"User-Agent", "hv-sdk-webhook"},
                              {"hv-secret", secret_}};
  TRY_ASSIGN(const HttpAnswer answer, http_->Do(base::Context().WithTimeout(kSendLimit), "POST",
                                                url_, headers, &body, kRefusalQuote));
  // Only 200 counts as delivered; even a 204 is returned as an error. The status is also attached
  // to the error, so callers need not parse the text.
  if (answer.Status == 200) return {};
  return base::Errorf("http status code {}: {}", answer.Status, answer.Body)
      .WithStatus(answer.Status);
}

void WebhookSender::Close() { http_->CloseIdleConnections(); }

base::Expected<WebhookSender> Organization::NewWebhookSender(const std::string& hookName,
                                                             const std::string& secret) {
  auto urls = GetURLsWithContext(base::Context());
  if (!urls) return base::Errorf("failed resolving org URLs: {}", urls.error());
  const auto host = urls->find("hooks");
  // The map holds every site key, so an empty entry is as missing as an absent one.
  if (host == urls->end() || host->second.empty()) {
    return base::Error("hook URL not found in org URLs");
  }
  // A path that cannot be built ends the call here, before a transport is created.
  TRY_ASSIGN(const std::string path, net::JoinSegments({GetOID(), hookName}));
  TRY_ASSIGN(std::unique_ptr<HttpTransport> http,
             HttpTransport::New({.ProxyFromEnvironment = true, .Uploads = true}));
  return WebhookSender("https://" + host->second + "/" + path, secret, std::move(http));
}

}  // namespace halvora
