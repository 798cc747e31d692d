// The HTTP side of the Gmail adapter: the Gmail REST client of one mailbox and its list pages,
// on Google's token sources, authorised GET and failure records (support/google), which the
// collectors decide by. Nothing here retries beyond one new token after a 401, logs or starts
// a thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/google/errors.h"
#include "support/google/service_account.h"
#include "support/google/token_source.h"

namespace vrx_gmail {

// The Google pieces this adapter stands on, by the names its files use.
using google::AuthorizedGet;
using google::HTTPError;
using google::IsCancellation;
using google::IsCredentialRefusal;
using google::IsTransientError;
using google::NewRefreshTokenSource;
using google::NewServiceAccountSource;
using google::ParseHTTPError;
using google::ParseServiceAccountKey;
using google::ServiceAccount;
using google::ServiceAccountKey;
using google::SigningError;
using google::SignServiceAccountAssertion;
using google::TokenError;
using google::TokenSource;
using google::TransportError;
using google::WrapLast;

struct ListMessagesParams {
  std::string Query, PageToken;
  int64_t MaxResults = 0;
  bool IncludeSpamTrash = false;
  std::vector<std::string> LabelIDs;
};
struct ListHistoryParams {
  std::string StartHistoryID, PageToken;
  int64_t MaxResults = 0;
  std::vector<std::string> HistoryTypes;
  std::string LabelID;
};
struct MessageRef {
  std::string ID, ThreadID;
};
struct ListMessagesResponse {
  std::vector<MessageRef> Messages;
  std::string NextPageToken;
};
// An empty (or blank) body is an empty page; "invalid list JSON: %v" otherwise.
base::Expected<ListMessagesResponse> ParseListMessages(std::string_view body);

// The Gmail REST client of one mailbox; every call is one GET and returns the answer's body.
class GmailClient {
 public:
  GmailClient(std::string baseURL, std::string userID, TokenSource& ts, net::HTTPClient& http)
      : baseURL_(std::move(baseURL)), userID_(std::move(userID)), ts_(ts), http_(http) {}

  base::Expected<std::string> ListMessages(const base::Context& ctx, const ListMessagesParams& p);
  base::Expected<std::string> GetMessage(const base::Context& ctx, const std::string& id,
                                         const std::string& format,
                                         const std::vector<std::string>& metadataHeaders);
  base::Expected<std::string> GetProfile(const base::Context& ctx);
  base::Expected<std::string> ListHistory(const base::Context& ctx, const ListHistoryParams& p);

  base::Expected<std::string> ListFilters(const base::Context& ctx);
  base::Expected<std::string> ListForwardingAddresses(const base::Context& ctx);
  base::Expected<std::string> GetAutoForwarding(const base::Context& ctx);
  base::Expected<std::string> ListSendAs(const base::Context& ctx);
  base::Expected<std::string> ListDelegates(const base::Context& ctx);
  base::Expected<std::string> GetImap(const base::Context& ctx);
  base::Expected<std::string> GetPop(const base::Context& ctx);
  base::Expected<std::string> GetVacation(const base::Context& ctx);

 private:
  // baseURL/gmail/v1/users/<user>/<rest>, each value of rest one escaped segment.
  base::Expected<std::string> userURL(std::initializer_list<std::string_view> rest) const;
  base::Expected<std::string> get(const base::Context& ctx,
                                  std::initializer_list<std::string_view> rest,
                                  const net::Values& query = {});

  std::string baseURL_;
  std::string userID_;
  TokenSource& ts_;
  net::HTTPClient& http_;
};

}  // namespace vrx_gmail
