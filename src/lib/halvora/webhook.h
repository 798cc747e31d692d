// WebhookSender: posts JSON values to one of the organization's hooks, gzip-compressed and
// carrying the hook's shared secret. Made by Organization::NewWebhookSender; sends may run on
// several threads at once and share the sender's connections.
#pragma once

#include <memory>
#include <string>

#include "base/expected.h"
#include "base/json.h"

namespace halvora {

class HttpTransport;

class WebhookSender {
 public:
  WebhookSender(WebhookSender&&) noexcept;
  WebhookSender& operator=(WebhookSender&&) noexcept;
  ~WebhookSender();

  // One attempt, bounded by 30 seconds. A refusal fails with its status and the first bytes
  // of its answer.
  base::Expected<void> Send(const base::Value& value) const;
  // Closes idle connections; the sender stays usable.
  void Close();

 private:
  friend class Organization;
  WebhookSender(std::string url, std::string secret, std::unique_ptr<HttpTransport> http);

  std::string url_;
  std::string secret_;  // sent with every request, never shown
  std::unique_ptr<HttpTransport> http_;
};

}  // namespace halvora
