// One Pub/Sub subscription over the REST API: pull, acknowledge and modifyAckDeadline (a
// deadline of 0 is a negative acknowledgement).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "support/google/auth.h"

namespace vrx_pubsub {

struct Received {
  std::string AckID;
  std::string Data;  // decoded
};

// The service takes at most this many acknowledgement ids in one call.
inline constexpr size_t kMaxAckIDs = 2500;

class Subscription {
 public:
  // root: the API's root ("https://pubsub.googleapis.com" or an emulator's).
  Subscription(std::string root, std::string project, std::string sub);
  void SetAuthorizer(std::unique_ptr<google::Authorizer> auth) { auth_ = std::move(auth); }
  net::HTTPClient& HTTP() { return http_; }

  base::Expected<std::vector<Received>> Pull(const base::Context& ctx, int maxMessages);
  // Either call takes any number of ids and sends them kMaxAckIDs at a time.
  base::Expected<void> Acknowledge(const base::Context& ctx, const std::vector<std::string>& ids);
  base::Expected<void> ModifyAckDeadline(const base::Context& ctx,
                                         const std::vector<std::string>& ids, int seconds);

 private:
  base::Expected<std::string> call(const base::Context& ctx, const std::string& verb,
                                   std::string body);

  std::string root_, project_, sub_;
  net::HTTPClient http_;
  std::unique_ptr<google::Authorizer> auth_;
};

// The pause before receiving again after `streak` failed runs in a row (each shorter than a
// minute): 2 s doubled per step, at most 300 s.
base::Duration RestartDelay(int streak);

// Failures worth a silent repeat: rate limits, server errors, and requests that got no answer.
bool Transient(const base::Error& err);

}  // namespace vrx_pubsub
