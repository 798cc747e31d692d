/*
 * Signs in to the streaming API, works out which host serves the account, and sends the listing
 * and refresh calls there. EventStreams::New comes first: it takes a token from the default host,
 * maps the region header of that answer to a host through CloudHost, gives the token back and
 * builds the object for that host. ListStreams and Refresh then go through send, which takes its
 * bearer token from tokens_, and the cache gets new tokens through mint. Calls on one object share
 * that cache and the last rate-limit figure in remaining_.
 */
#include "adapters/security/falconcloud/api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "base/durations.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "net/url.h"
#include "support/vendorerr/redact.h"

namespace vrx_falconcloud {
namespace {

using namespace std::chrono_literals;

// What the requests name as their client.
constexpr char kAgent[] = "hv-falconcloud/1.0";

net::HTTPClientOptions apiHTTP(base::Duration timeout) {
  return net::HTTPClientOptions{.Timeout = timeout,
                                .DialTimeout = 10s,
                                .Proxy = net::ProxyMode::kEnvironment,
                                .Redirects = net::RedirectMode::kVet};
}

// An empty Region or Token, or an ExpiresIn of 0, stands for something the answer did not give.
// New accepts an empty Token and skips the revocation; mint refuses it.
struct Minted {
  std::string Region, Token;
  int64_t ExpiresIn = 0;
};

base::Expected<base::Object> objectOf(const std::string& body) {
  TRY_ASSIGN(base::Value v, base::ParseJSON(body));
  if (!v.is_object()) return base::Error("the answer is no JSON object");
  return std::move(v.get_object());
}

// The form token request; a failure keeps the status and the answer's errors list. The
// discovery sends the credentials alone; the bearer tokens' renewals are OAuth 2.0
// client-credentials grants and say so.
base::Expected<Minted> requestToken(const base::Context& ctx, net::HTTPClient& http,
                                    const std::string& url, const Credentials& c,
                                    base::Value* errors, bool grant = false) {
  net::HTTPRequest req;
  req.Method = "POST";
  req.URL = url;
  req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.Headers.Add("Accept", "application/json");
  req.Headers.Add("User-Agent", kAgent);
  net::Values form{{"client_id", {c.ClientID}}, {"client_secret", {c.ClientSecret}}};
  if (grant) form["grant_type"] = {"client_credentials"};
  req.Body = net::EncodeQuery(form);
  TRY_ASSIGN(net::HTTPResponse resp, http.Do(ctx, req));
  // Parsed before the status is looked at, because a refusal may carry its errors list in the
  // body. With a refusing status an unreadable body is passed over and the status line alone
  // explains; the parse error is reported only after a 200 or 201.
  base::Expected<base::Object> doc = objectOf(resp.Body);
  if (resp.Status != 201 && resp.Status != 200) {
    std::string why = resp.StatusLine;
    if (doc) {
      if (const base::Value* e = doc->if_contains("errors")) {
        // New tells two kinds of 403 apart by this list. It stays as the caller set it when the
        // request itself fails or the body has no errors member.
        if (errors) *errors = *e;
        if (auto api = EventStreams::APIError(e)) why += ": " + api->Text();
      }
    }
    // The text in why may quote the server's own messages, so the client secret is handed over for
    // redaction before the text becomes an error.
    const std::string secrets[] = {c.ClientSecret};
    return base::Error("token request failed: " + vendorerr::Redact(why, true, secrets))
        .WithStatus(resp.Status);
  }
  if (!doc) return base::Wrapf(doc.error(), "token answer: {}");
  Minted m;
  m.Region = std::string(resp.Headers.Get("X-CS-Region").value_or(""));
  if (const base::Value* t = doc->if_contains("access_token"); t && t->is_string()) {
    m.Token = std::string(t->get_string());
  }
  if (const base::Value* e = doc->if_contains("expires_in"); e && e->is_number()) {
    // The clamp must come before the cast, since converting a double outside the range of int64_t
    // is undefined. 1e30 becomes 1000000000, and -5 becomes 0, which mint reads as not stated.
    m.ExpiresIn = static_cast<int64_t>(std::clamp(e->to_number<double>(), 0.0, 1e9));
  }
  return m;
}

// True for a list of exactly one entry whose message matches this text to the letter. A second
// entry, other wording or a null value gives false, and New then falls back to its general advice
// for a 403.
bool accessDenied(const base::Value& errors) {
  if (!errors.is_array() || errors.get_array().size() != 1) return false;
  const base::Object* e = errors.get_array()[0].if_object();
  const base::Value* msg = e ? e->if_contains("message") : nullptr;
  return msg && msg->is_string() && msg->get_string() == "access denied, authorization failed";
}

}  // namespace

const Endpoints& VendorEndpoints() {
  // Keys must have the form CloudHost looks up, lower case without hyphens, or they are never
  // found. The empty key serves a token answer without a region header, which stays with the
  // default host.
  static const Endpoints e{"https",
                           "api.crowdstrike.com",
                           {{"", "api.crowdstrike.com"},
                            {"us1", "api.crowdstrike.com"},
                            {"autodiscover", "api.crowdstrike.com"},
                            {"us2", "api.us-2.crowdstrike.com"},
                            {"us3", "api.us-3.crowdstrike.com"},
                            {"eu1", "api.eu-1.crowdstrike.com"},
                            {"gov1", "api.laggar.gcw.crowdstrike.com"},
                            {"usgov1", "api.laggar.gcw.crowdstrike.com"},
                            {"gov2", "api.us-gov-2.crowdstrike.mil"},
                            {"usgov2", "api.us-gov-2.crowdstrike.mil"}}};
  return e;
}

base::Expected<std::string> CloudHost(const Endpoints& e, std::string_view name) {
  std::string n;
  // " US-2 " is looked up as "us2" and gives api.us-2.crowdstrike.com. Blanks inside the name are
  // kept, so "us 2" is an error; an unknown name gets no fallback host.
  for (char c : base::TrimSpace(name)) {
    if (c != '-') n += c;
  }
  n = base::ToLower(n);
  auto it = e.Clouds.find(n);
  if (it == e.Clouds.end()) return base::Error("unrecognized CrowdStrike Falcon Cloud: " + n);
  return it->second;
}

std::optional<base::Error> EventStreams::APIError(const base::Value* errors) {
  // An absent member, a value that is no array and an empty list all count as no error, so callers
  // can pass the result of if_contains straight in.
  if (!errors || !errors->is_array() || errors->get_array().empty()) return std::nullopt;
  std::string text;
  for (const base::Value& v : errors->get_array()) {
    const base::Object* e = v.if_object();
    if (!e) continue;
    // Values that are not strings are written as JSON, so a numeric id of 403 reads "403". An
    // absent or null member gives an empty text, which for the message becomes "(no message)".
    auto member = [&](const char* k) -> std::string {
      const base::Value* m = e->if_contains(k);
      if (!m || m->is_null()) return {};
      return m->is_string() ? std::string(m->get_string()) : base::WriteJSON(*m);
    };
    const std::string msg = member("message");
    text += "API Error " + member("id") + ": " + (msg.empty() ? "(no message)" : msg);
  }
  return base::Error(text);
}

// The token callback captures this, so the object must keep its address while tokens_ lives. New
// hands it out behind a unique_ptr, and moving that pointer leaves the object in place.
EventStreams::EventStreams(Credentials creds, std::string scheme, std::string host)
    : creds_(std::move(creds)),
      scheme_(std::move(scheme)),
      host_(std::move(host)),
      http_(apiHTTP(300s)),
      tokens_([this](const base::Context& ctx) { return mint(ctx); }, 0s, 0s) {}

base::Expected<std::unique_ptr<EventStreams>> EventStreams::New(const base::Context& ctx,
                                                                Credentials creds,
                                                                const Endpoints& endpoints) {
  if (creds.ClientID.empty() || creds.ClientSecret.empty()) {
    return base::Error("must provide a client ID and secret");
  }
  net::HTTPClient plain(apiHTTP(base::Duration(0)));
  base::Value errors;
  base::Expected<Minted> got =
      requestToken(ctx, plain, endpoints.Scheme + "://" + endpoints.DefaultHost + "/oauth2/token",
                   creds, &errors);
  if (!got) {
    const base::Error& e = got.error();
    // Tested before the plain 403 below, which would otherwise catch this case too and blame the
    // credentials.
    if (e.Status() == 403 && accessDenied(errors)) {
      return base::Wrapf(e,
                         "please check the settings of IP-based allowlisting in CrowdStrike "
                         "Falcon Console. {}");
    }
    if (e.Status() == 403) {
      return base::Wrapf(e,
                         "Client authentication failed, ensure your client id and client secret "
                         "are valid and are part of the same key pair. Error was: {}");
    }
    return base::Wrapf(e, "could not autodiscover Falcon cloud region: {}");
  }
  base::Expected<std::string> host = CloudHost(endpoints, got->Region);
  if (!host) {
    return base::Wrapf(host.error(),
                       "could not validate Falcon cloud region '{1}' during "
                       "autodiscover: {0}",
                       got->Region);
  }
  if (!got->Token.empty()) {
    // The discovery's token is given back; a failed revocation request is no reason to stop.
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = endpoints.Scheme + "://" + *host + "/oauth2/revoke";
    req.Headers.Add("Authorization",
                    "Basic " + base::Base64Encode(creds.ClientID + ":" + creds.ClientSecret));
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.Headers.Add("User-Agent", kAgent);
    req.Body = net::EncodeQuery({{"token", {got->Token}}});
    if (base::Expected<net::HTTPResponse> resp = plain.Do(ctx, req); resp && resp->Status == 200) {
      if (base::Expected<base::Object> doc = objectOf(resp->Body)) {
        // Other statuses and unreadable bodies are passed over, but a 200 with a non-empty errors
        // list ends New with that error.
        if (auto api = APIError(doc->if_contains("errors"))) return *api;
      }
    }
  }
  // creds is moved only here, after the revocation header was built from it. The constructor is
  // private, so std::make_unique could not call it.
  return std::unique_ptr<EventStreams>(new EventStreams(std::move(creds), endpoints.Scheme, *host));
}

base::Expected<polling::MintedToken> EventStreams::mint(const base::Context& ctx) {
  TRY_ASSIGN(Minted m,
             requestToken(ctx, http_, scheme_ + "://" + host_ + "/oauth2/token", creds_, nullptr,
                          /*grant=*/true));
  if (m.Token.empty()) return base::Error("token answer without access_token");
  // Renewed a minute before its end; half an hour when the answer does not say.
  const int64_t life = m.ExpiresIn > 0 ? m.ExpiresIn : 1800;
  // A stated life of 1800 seconds is kept for 1740. With 45 the difference is -15, which the max
  // raises to 0; cast to uint64_t unraised, it would turn into an enormous lifetime.
  return polling::MintedToken{
      m.Token, base::Seconds(static_cast<uint64_t>(std::max<int64_t>(life - 60, 0)))};
}

// Every API call: the client's names, then a pause while the rate-limit figure is low.
base::Expected<net::HTTPResponse> EventStreams::send(const base::Context& ctx,
                                                     net::HTTPRequest req) {
  req.Headers.Add("User-Agent", kAgent);
  req.Headers.Add("CrowdStrike-SDK", kAgent);
  if (!req.Headers.Get("Content-Type")) req.Headers.Add("Content-Type", "application/json");
  // Read once, so both tests see the same figure even if another call stores a new one meanwhile.
  // The initial -1 means no figure yet and gives no pause; 0 to 5 waits 500 ms, 6 to 10 waits 200
  // ms, and 11 or more goes straight on.
  const int64_t left = remaining_.load();
  if (left >= 0 && left <= 10) TRY(ctx.Sleep(left <= 5 ? 500ms : 200ms));
  // Taken after the pause, so the token is not already ageing while the call waits.
  TRY_ASSIGN(std::string token, tokens_.Get(ctx));
  req.Headers.Add("Authorization", "Bearer " + token);
  TRY_ASSIGN(net::HTTPResponse resp, http_.Do(ctx, req));
  if (auto h = resp.Headers.Get("X-Ratelimit-Remaining")) {
    int64_t n = 0;
    const std::string_view s = *h;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole header must be a number: "12" is stored, while "12/100" leaves the previous figure
    // in force.
    if (ec == std::errc() && end == s.data() + s.size()) remaining_ = n;
  }
  // The call is not repeated here. The caller gets the 401 as an ordinary response and turns it
  // into an error with that status.
  if (resp.Status == 401) tokens_.Invalidate(token);
  return resp;
}

base::Expected<EventStreams::Listing> EventStreams::ListStreams(const base::Context& ctx,
                                                                const std::string& appId) {
  net::HTTPRequest req;
  req.URL = scheme_ + "://" + host_ + "/sensors/entities/datafeed/v2?" +
            net::EncodeQuery({{"appId", {appId}}, {"format", {"json"}}});
  TRY_ASSIGN(net::HTTPResponse resp, send(ctx, std::move(req)));
  base::Expected<base::Object> doc = objectOf(resp.Body);
  if (resp.Status < 200 || resp.Status >= 300) {
    std::string why = resp.StatusLine;
    if (doc) {
      if (auto api = APIError(doc->if_contains("errors"))) why += ": " + api->Text();
    }
    return base::Error("stream listing failed: " + redacted(why)).WithStatus(resp.Status);
  }
  if (!doc) return base::Wrapf(doc.error(), "stream listing: {}");
  Listing out;
  // An errors list in a 2xx answer does not fail the call: it travels beside whatever resources
  // came with it, so the caller has to look at APIErr as well as the result.
  out.APIErr = APIError(doc->if_contains("errors"));
  if (const base::Value* r = doc->if_contains("resources"); r && r->is_array()) {
    for (const base::Value& v : r->get_array()) {
      if (v.is_object()) out.Resources.push_back(v.get_object());
    }
  }
  return out;
}

base::Expected<void> EventStreams::Refresh(const base::Context& ctx, const std::string& appId,
                                           int64_t partition) {
  net::HTTPRequest req;
  req.Method = "POST";
  req.SendEmptyBody = true;
  req.URL =
      scheme_ + "://" + host_ + "/sensors/entities/datafeed-actions/v1/" +
      std::to_string(partition) + "?" +
      net::EncodeQuery({{"action_name", {"refresh_active_stream_session"}}, {"appId", {appId}}});
  TRY_ASSIGN(net::HTTPResponse resp, send(ctx, std::move(req)));
  // The body is not read, so success rests on the status alone and the error carries just the
  // status line.
  if (resp.Status < 200 || resp.Status >= 300) {
    return base::Error("session refresh failed: " + resp.StatusLine).WithStatus(resp.Status);
  }
  return {};
}

std::string EventStreams::redacted(const std::string& text) const {
  const std::string secrets[] = {creds_.ClientSecret};
  return vendorerr::Redact(text, true, secrets);
}

}  // namespace vrx_falconcloud
