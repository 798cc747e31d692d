/*
 * Decides once, in Authorizer::New, where bearer tokens come from, then sends requests with them.
 * A null ts_ means no authentication; otherwise Do asks it for a token, sends through once, and
 * after a 401 renews the token and sends a second time. Failures are marked by how far the
 * exchange got, so callers can tell a lost connection from a body that was cut short.
 */
#include "support/google/auth.h"

#include <utility>

#include "base/strings.h"
#include "os/env.h"
#include "os/files.h"
#include "support/google/errors.h"

namespace google {
namespace {

// The file the gcloud tool writes for "application default" credentials.
std::string wellKnownFile() {
  std::string dir = os::Getenv("CLOUDSDK_CONFIG");
  if (dir.empty()) {
    // %APPDATA% is where the tool keeps its folder on Windows; it is unset elsewhere.
    if (std::string appData = os::Getenv("APPDATA"); !appData.empty()) {
      dir = appData + "/gcloud";
    } else if (base::Expected<std::string> home = os::HomeDir(); home && !home->empty()) {
      dir = *home + "/.config/gcloud";
    } else {
      // With no folder known the path is empty, which exists reports as not there.
      return {};
    }
  }
  return dir + "/application_default_credentials.json";
}

// Tests by opening, so a file that this process may not read counts as missing and New goes on to
// the metadata server.
bool exists(const std::string& path) { return !path.empty() && os::File::Open(path).has_value(); }

std::string metadataTokenURL(const std::vector<std::string>& scopes) {
  std::string host = os::Getenv("GCE_METADATA_HOST");
  if (host.empty()) host = "metadata.google.internal";
  std::string url =
      "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token";
  std::string joined;
  for (const std::string& s : scopes) joined += (joined.empty() ? "" : ",") + s;
  if (!joined.empty()) url += "?scopes=" + net::QueryEscape(joined);
  return url;
}

}  // namespace

net::HTTPClientOptions APIClientOptions() {
  net::HTTPClientOptions o;
  o.Redirects = net::RedirectMode::kVet;
  return o;
}

Endpoint ResolveEndpoint(std::string_view emulatorVariable, std::string_view realRoot) {
  std::string host(base::TrimSpace(os::Getenv(emulatorVariable)));
  // A variable that is unset or only white space selects the real API.
  if (host.empty()) return {std::string(realRoot), false};
  if (host.find("://") == std::string::npos) host = "http://" + host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return {std::move(host), true};
}

base::Expected<std::unique_ptr<Authorizer>> Authorizer::New(std::string_view creds,
                                                            std::vector<std::string> scopes,
                                                            bool emulated, net::HTTPClient& http) {
  std::unique_ptr<Authorizer> a(new Authorizer(http));
  // Returns with ts_ null. "-" is tested first and so overrides the environment even against the
  // real API.
  if (creds == "-" || (creds.empty() && emulated)) return a;
  std::string text(creds);
  if (text.empty()) {
    text = os::Getenv("GOOGLE_APPLICATION_CREDENTIALS");
    if (text.empty() && exists(wellKnownFile())) text = wellKnownFile();
    if (text.empty()) {
      // Off Google's machines the metadata server does not answer; the first request says so.
      a->ts_ = NewMetadataSource(metadataTokenURL(scopes), http);
      return a;
    }
  }
  // The credential must be in creds_ before the source is made, because the source keeps referring
  // to it. The Authorizer lives on the heap, so that address holds when the unique_ptr is moved.
  TRY_ASSIGN(a->creds_, LoadCredentials(text));
  a->ts_ = NewTokenSource(a->creds_, std::move(scopes), "", http);
  return a;
}

std::vector<std::string> Authorizer::Secrets() const {
  return ts_ ? ts_->Secrets() : std::vector<std::string>{};
}

base::Expected<net::HTTPResponse> Authorizer::once(const base::Context& ctx, net::HTTPRequest req,
                                                   const net::BodyOptions& body,
                                                   const std::string& token) {
  // req is this call's own copy, so the header does not reach the caller's request and the repeat
  // starts afresh.
  if (!token.empty()) req.Headers.Set("Authorization", "Bearer " + token);
  bool answered = false;
  net::BodyOptions opts = body;
  // Notes that a head arrived, whatever its status, but shows the caller's hook only a 2xx one; a
  // 401 about to be repeated thus stays hidden from it.
  opts.OnResponse = [&](const net::HTTPResponse& head) -> base::Expected<void> {
    answered = true;
    if (body.OnResponse && head.Status / 100 == 2) return body.OnResponse(head);
    return {};
  };
  base::Expected<net::HTTPResponse> resp = http_.Do(ctx, req, opts);
  if (!resp) {
    base::Error err = std::move(resp).error();
    // Refused redirects, invalid requests and cancellations carry neither mark, as they are not
    // failures of the connection.
    if (err.Is(net::ErrCrossOriginRedirect) || err.Is(base::ErrorKind::kInvalid) ||
        IsCancellation(err)) {
      return WrapLast(std::move(err), "request {} failed: {}", base::Quote(req.URL));
    }
    if (answered) {
      return Mark<BodyCutError>(
          WrapLast(std::move(err), "failed to read response {}: {}", base::Quote(req.URL)));
    }
    return Mark<TransportError>(
        WrapLast(std::move(err), "failed to execute request {}: {}", base::Quote(req.URL)));
  }
  if (resp->Status / 100 != 2) {
    return ParseHTTPError(resp->Status, req.URL, std::move(resp->Body), Secrets());
  }
  return resp;
}

base::Expected<net::HTTPResponse> Authorizer::Do(const base::Context& ctx,
                                                 const net::HTTPRequest& req,
                                                 const net::BodyOptions& body) {
  if (!ts_) return once(ctx, req, body, "");
  TRY_ASSIGN(const std::string token, ts_->Token(ctx, false));
  base::Expected<net::HTTPResponse> resp = once(ctx, req, body, token);
  if (resp || resp.error().Status() != 401) return resp;
  // The refused token is passed along so that the source knows which one to replace. The second
  // answer is final, even if it is another 401.
  TRY_ASSIGN(const std::string renewed, ts_->Renew(ctx, token));
  return once(ctx, req, body, renewed);
}

}  // namespace google
