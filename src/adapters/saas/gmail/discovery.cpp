// Mailbox discovery: the organisation's user directory is read on every pass, a collector is
// started for each new user and the collectors of users who left are removed. A pass that read
// the directory only in part, or found nobody at all, removes nothing: a directory hiccup must
// not stop the collection of every mailbox.
#include <fmt/format.h>

#include <chrono>

#include "adapters/saas/gmail/adapter.h"
#include "base/json.h"
#include "base/strings.h"

namespace vrx_gmail {
namespace {

using namespace std::chrono_literals;

constexpr char kDirectoryOrigin[] = "https://admin.googleapis.com";
constexpr char kDirectoryScope[] = "https://www.googleapis.com/auth/admin.directory.user.readonly";
constexpr int kMaxPages = 10'000;

std::string ResolveDirectoryBaseURL(std::string configured) {
  while (!configured.empty() && configured.back() == '/') configured.pop_back();
  return configured.empty() ? std::string(kDirectoryOrigin) : configured;
}

}  // namespace

DirectoryClient::DirectoryClient(GmailAdapter& a)
    : a_(a),
      baseURL_(ResolveDirectoryBaseURL(a.Conf().DirectoryBaseURL)),
      // Redirects within the directory's origin only, as for the Gmail API.
      http_(net::HTTPClientOptions{.Timeout = 60s,
                                   .DialTimeout = 10s,
                                   .Proxy = net::ProxyMode::kOff,
                                   .Redirects = net::RedirectMode::kVet}),
      ts_(NewServiceAccountSource(a.TokenURL(), *a.Account(), a.Conf().AdminSubject,
                                  {kDirectoryScope}, a.TokenURL(), a.AuthHTTP())) {}

void DirectoryClient::Close() {
  ts_->Close();
  http_.CloseIdleConnections();
}

base::Expected<DirectoryClient::Page> DirectoryClient::listUsers(const base::Context& ctx,
                                                                 const std::string& pageToken) {
  const GmailConfig& c = a_.Conf();
  net::Values q{{"maxResults", {"500"}}};
  if (!c.Domain.empty()) {
    q["domain"] = {c.Domain};
  } else {
    q["customer"] = {c.Customer};
  }
  if (!c.DiscoveryQuery.empty()) q["query"] = {c.DiscoveryQuery};
  if (!pageToken.empty()) q["pageToken"] = {pageToken};
  TRY_ASSIGN(std::string body,
             AuthorizedGet(ctx, http_, *ts_,
                           baseURL_ + "/admin/directory/v1/users?" + net::EncodeQuery(q)));
  auto invalid = [](const std::string& why) {
    return base::Errorf("invalid directory users JSON: {}", why);
  };
  base::Expected<base::Value> doc = base::ParseJSON(body);
  if (!doc) return invalid(doc.error().Text());
  if (!doc->is_object())
    return invalid("expected an object, got " + std::string(base::KindName(*doc)));
  Page page;
  const base::Object& o = doc->get_object();
  if (const base::Value* next = o.if_contains("nextPageToken"); next && !next->is_null()) {
    if (!next->is_string()) return invalid("nextPageToken is no string");
    page.Next = std::string(next->get_string());
  }
  const base::Value* users = o.if_contains("users");
  if (!users || users->is_null()) return page;
  if (!users->is_array()) return invalid("users is no list");
  for (const base::Value& u : users->get_array()) {
    if (!u.is_object()) return invalid("a user is no object");
    const base::Object& user = u.get_object();
    std::string email;
    bool suspended = false;
    if (const base::Value* v = user.if_contains("primaryEmail"); v && !v->is_null()) {
      if (!v->is_string()) return invalid("primaryEmail is no string");
      email = std::string(v->get_string());
    }
    if (const base::Value* v = user.if_contains("suspended"); v && !v->is_null()) {
      if (!v->is_bool()) return invalid("suspended is no boolean");
      suspended = v->get_bool();
    }
    page.Users.emplace_back(std::move(email), suspended);
  }
  return page;
}

base::Expected<DirectoryClient::Users> DirectoryClient::Enumerate(const base::Context& ctx) {
  Users out;
  std::set<std::string> listed;
  std::string token;
  for (int n = 0; n < kMaxPages; ++n) {
    TRY_ASSIGN(Page page, listUsers(ctx, token));
    for (auto& [email, suspended] : page.Users) {
      if (suspended && !a_.Conf().IncludeSuspended) continue;
      std::string addr = CanonicalMailbox(email);
      if (addr.empty() || !listed.insert(addr).second) continue;
      out.Addresses.push_back(std::move(addr));
    }
    if (page.Next.empty()) {
      out.Complete = true;
      return out;
    }
    token = std::move(page.Next);
  }
  return out;
}

void GmailAdapter::runDiscovery() {
  do {
    discoverOnce();
  } while (!doStop_.WaitFor(conf_.DiscoveryInterval));
  Debug("gmail: discovery stopped");
}

void GmailAdapter::discoverOnce() {
  base::Expected<DirectoryClient::Users> found = directory_->Enumerate(APIRoot());
  if (!found) {
    Warn("gmail: mailbox discovery failed, keeping the current set: " + found.error().Text());
    return;
  }
  std::set<std::string> wanted = staticAddrs_;
  wanted.insert(found->Addresses.begin(), found->Addresses.end());
  int added = 0, removed = 0;
  for (const std::string& addr : found->Addresses) {
    if (staticAddrs_.count(addr)) continue;
    bool known;
    {
      std::lock_guard<std::mutex> lock(mu_);
      known = collectors_.count(addr) > 0;
    }
    if (known) continue;
    if (base::Expected<void> started = StartCollector(addr, addr, "me", base::Duration{0});
        !started) {
      Warn(fmt::format("gmail: could not start collector for discovered mailbox {}: {}",
                       base::Quote(addr), started.error().Text()));
    } else {
      ++added;
    }
  }
  std::vector<std::string> candidates;
  for (const std::string& addr : ActiveMailboxes()) {
    if (!wanted.count(addr)) candidates.push_back(addr);
  }
  if (!candidates.empty() && (!found->Complete || found->Addresses.empty())) {
    Warn(fmt::format(
        "gmail: discovery returned a {} result ({} mailboxes); keeping {} existing "
        "collector(s) rather than removing them",
        found->Complete ? "complete" : "truncated", found->Addresses.size(), candidates.size()));
  } else {
    for (const std::string& addr : candidates) {
      RemoveCollector(addr);
      ++removed;
    }
  }
  Debug(fmt::format("gmail: discovery pass complete (discovered={} added={} removed={} active={})",
                    found->Addresses.size(), added, removed, ActiveMailboxes().size()));
}

}  // namespace vrx_gmail
