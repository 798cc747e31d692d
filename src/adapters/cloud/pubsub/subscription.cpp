#include "adapters/cloud/pubsub/subscription.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "net/url.h"
#include "support/google/errors.h"

namespace vrx_pubsub {
bool Transient(const base::Error& err) {
  if (google::IsCancellation(err)) return false;
  const int s = err.Status();
  if (s == 408 || s == 429 || s == 499 || s >= 500) return true;
  return err.As<google::TransportError>() != nullptr || err.As<google::BodyCutError>() != nullptr;
}

Subscription::Subscription(std::string root, std::string project, std::string sub)
    : root_(std::move(root)),
      project_(std::move(project)),
      sub_(std::move(sub)),
      http_(google::APIClientOptions()) {}

base::Expected<std::string> Subscription::call(const base::Context& ctx, const std::string& verb,
                                               std::string body) {
  TRY_ASSIGN(const std::string path,
             net::JoinSegments({"v1", "projects", project_, "subscriptions", sub_ + ":" + verb}));
  net::HTTPRequest req;
  req.Method = "POST";
  req.URL = root_ + "/" + path;
  req.Headers.Add("Content-Type", "application/json");
  req.Body = std::move(body);
  TRY_ASSIGN(net::HTTPResponse resp, auth_->Do(ctx, req));
  return std::move(resp.Body);
}

base::Expected<std::vector<Received>> Subscription::Pull(const base::Context& ctx,
                                                         int maxMessages) {
  TRY_ASSIGN(const std::string body,
             call(ctx, "pull", base::WriteJSON(base::Object{{"maxMessages", maxMessages}})));
  std::vector<Received> out;
  TRY_ASSIGN(const base::Value doc, base::ParseJSON(body));
  if (!doc.is_object()) return base::Error("pull: answer is not a JSON object");
  const base::Value* list = doc.get_object().if_contains("receivedMessages");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return base::Error("pull: receivedMessages is not a list");
  for (const base::Value& item : list->get_array()) {
    const base::Object* o = item.if_object();
    const base::Value* id = o ? o->if_contains("ackId") : nullptr;
    if (id == nullptr || !id->is_string() || id->get_string().empty()) {
      return base::Error("pull: received message without ackId");
    }
    Received r{std::string(id->get_string()), {}};
    const base::Value* msg = o->if_contains("message");
    const base::Value* data =
        msg && msg->is_object() ? msg->get_object().if_contains("data") : nullptr;
    if (data != nullptr && data->is_string()) {
      TRY_ASSIGN(r.Data, base::Base64Decode(data->get_string()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Expected<void> Subscription::Acknowledge(const base::Context& ctx,
                                               const std::vector<std::string>& ids) {
  for (size_t at = 0; at < ids.size(); at += kMaxAckIDs) {
    base::Array chunk;
    for (size_t i = at; i < std::min(ids.size(), at + kMaxAckIDs); ++i) chunk.emplace_back(ids[i]);
    TRY(call(ctx, "acknowledge", base::WriteJSON(base::Object{{"ackIds", chunk}})));
  }
  return {};
}

base::Expected<void> Subscription::ModifyAckDeadline(const base::Context& ctx,
                                                     const std::vector<std::string>& ids,
                                                     int seconds) {
  for (size_t at = 0; at < ids.size(); at += kMaxAckIDs) {
    base::Array chunk;
    for (size_t i = at; i < std::min(ids.size(), at + kMaxAckIDs); ++i) chunk.emplace_back(ids[i]);
    TRY(call(ctx, "modifyAckDeadline",
             base::WriteJSON(base::Object{{"ackIds", chunk}, {"ackDeadlineSeconds", seconds}})));
  }
  return {};
}

}  // namespace vrx_pubsub
