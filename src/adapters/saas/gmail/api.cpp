#include "adapters/saas/gmail/api.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vrx_gmail {
namespace {

std::string StringMember(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

base::Expected<ListMessagesResponse> ParseListMessages(std::string_view body) {
  body = base::TrimSpace(body);
  ListMessagesResponse page;
  if (body.empty()) return page;
  base::Expected<base::Value> doc = base::ParseJSON(body);
  if (!doc) return base::Errorf("invalid list JSON: {}", doc.error().Text());
  if (doc->is_null()) return page;
  if (!doc->is_object()) {
    return base::Errorf("invalid list JSON: expected an object, got {}", base::KindName(*doc));
  }
  const base::Object& o = doc->get_object();
  if (const base::Value* next = o.if_contains("nextPageToken"); next && !next->is_null()) {
    if (!next->is_string()) return base::Error("invalid list JSON: nextPageToken is no string");
    page.NextPageToken = std::string(next->get_string());
  }
  const base::Value* list = o.if_contains("messages");
  if (!list || list->is_null()) return page;
  if (!list->is_array()) return base::Error("invalid list JSON: messages is no list");
  for (const base::Value& m : list->get_array()) {
    if (!m.is_object()) return base::Error("invalid list JSON: a message is no object");
    const base::Object& ref = m.get_object();
    for (const char* key : {"id", "threadId"}) {
      const base::Value* v = ref.if_contains(key);
      if (v && !v->is_null() && !v->is_string()) {
        return base::Errorf("invalid list JSON: message {} is no string", key);
      }
    }
    page.Messages.push_back({StringMember(ref, "id"), StringMember(ref, "threadId")});
  }
  return page;
}

base::Expected<std::string> GmailClient::userURL(
    std::initializer_list<std::string_view> rest) const {
  std::vector<std::string> segments{"gmail", "v1", "users", userID_};
  for (std::string_view s : rest) segments.emplace_back(s);
  base::Expected<std::string> path = net::JoinSegments(segments);
  if (!path) {
    return WrapLast(std::move(path).error(), "failed to create request {}: {}",
                    base::Quote(baseURL_ + "/gmail/v1/users/" + userID_));
  }
  return baseURL_ + "/" + *path;
}

base::Expected<std::string> GmailClient::get(const base::Context& ctx,
                                             std::initializer_list<std::string_view> rest,
                                             const net::Values& query) {
  TRY_ASSIGN(std::string url, userURL(rest));
  if (std::string q = net::EncodeQuery(query); !q.empty()) url += "?" + q;
  return AuthorizedGet(ctx, http_, ts_, url);
}

base::Expected<std::string> GmailClient::ListMessages(const base::Context& ctx,
                                                      const ListMessagesParams& p) {
  net::Values q;
  if (!p.Query.empty()) q["q"] = {p.Query};
  if (p.MaxResults > 0) q["maxResults"] = {std::to_string(p.MaxResults)};
  if (!p.PageToken.empty()) q["pageToken"] = {p.PageToken};
  if (p.IncludeSpamTrash) q["includeSpamTrash"] = {"true"};
  if (!p.LabelIDs.empty()) q["labelIds"] = p.LabelIDs;
  return get(ctx, {"messages"}, q);
}

base::Expected<std::string> GmailClient::GetMessage(
    const base::Context& ctx, const std::string& id, const std::string& format,
    const std::vector<std::string>& metadataHeaders) {
  net::Values q;
  if (!format.empty()) q["format"] = {format};
  if (!metadataHeaders.empty()) q["metadataHeaders"] = metadataHeaders;
  return get(ctx, {"messages", id}, q);
}

base::Expected<std::string> GmailClient::GetProfile(const base::Context& ctx) {
  return get(ctx, {"profile"});
}

base::Expected<std::string> GmailClient::ListHistory(const base::Context& ctx,
                                                     const ListHistoryParams& p) {
  net::Values q;
  if (!p.StartHistoryID.empty()) q["startHistoryId"] = {p.StartHistoryID};
  if (!p.PageToken.empty()) q["pageToken"] = {p.PageToken};
  if (p.MaxResults > 0) q["maxResults"] = {std::to_string(p.MaxResults)};
  if (!p.HistoryTypes.empty()) q["historyTypes"] = p.HistoryTypes;
  if (!p.LabelID.empty()) q["labelId"] = {p.LabelID};
  return get(ctx, {"history"}, q);
}

base::Expected<std::string> GmailClient::ListFilters(const base::Context& ctx) {
  return get(ctx, {"settings", "filters"});
}
base::Expected<std::string> GmailClient::ListForwardingAddresses(const base::Context& ctx) {
  return get(ctx, {"settings", "forwardingAddresses"});
}
base::Expected<std::string> GmailClient::GetAutoForwarding(const base::Context& ctx) {
  return get(ctx, {"settings", "autoForwarding"});
}
base::Expected<std::string> GmailClient::ListSendAs(const base::Context& ctx) {
  return get(ctx, {"settings", "sendAs"});
}
base::Expected<std::string> GmailClient::ListDelegates(const base::Context& ctx) {
  return get(ctx, {"settings", "delegates"});
}
base::Expected<std::string> GmailClient::GetImap(const base::Context& ctx) {
  return get(ctx, {"settings", "imap"});
}
base::Expected<std::string> GmailClient::GetPop(const base::Context& ctx) {
  return get(ctx, {"settings", "pop"});
}
base::Expected<std::string> GmailClient::GetVacation(const base::Context& ctx) {
  return get(ctx, {"settings", "vacation"});
}

}  // namespace vrx_gmail
