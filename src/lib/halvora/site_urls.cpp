#include "lib/halvora/site_urls.h"

#include <string>

#include "base/fields.h"
#include "lib/halvora/client.h"
#include "lib/halvora/organization.h"
#include "net/url.h"

template <>
constexpr auto base::kFields<halvora::SiteURLs> = base::Fields(
    base::Field("hv", &halvora::SiteURLs::Hv), base::Field("hv_wss", &halvora::SiteURLs::HvWss),
    base::Field("edr", &halvora::SiteURLs::EDR), base::Field("logs", &halvora::SiteURLs::Logs),
    base::Field("artifacts", &halvora::SiteURLs::Artifacts),
    base::Field("replay", &halvora::SiteURLs::Replay),
    base::Field("live", &halvora::SiteURLs::Live), base::Field("hooks", &halvora::SiteURLs::Hooks),
    base::Field("search", &halvora::SiteURLs::Search),
    base::Field("cases", &halvora::SiteURLs::Cases), base::Field("ai", &halvora::SiteURLs::AI),
    base::Field("region_code", &halvora::SiteURLs::RegionCode),
    base::Field("private_endpoints", &halvora::SiteURLs::PrivateEndpoints).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::SiteConnectivityInfo> =
    base::Fields(base::Field("url", &halvora::SiteConnectivityInfo::URL),
                 base::Field("certs", &halvora::SiteConnectivityInfo::Certs),
                 base::Field("site_name", &halvora::SiteConnectivityInfo::SiteName));

namespace halvora {

std::map<std::string, std::string> SiteURLs::ToMap() const {
  return {{"hv", Hv},
          {"hv_wss", HvWss},
          {"edr", EDR},
          {"logs", Logs},
          {"artifacts", Artifacts},
          {"replay", Replay},
          {"live", Live},
          {"hooks", Hooks},
          {"search", Search},
          {"cases", Cases},
          {"ai", AI}};
}

// At most one fetch runs at a time; callers that arrive meanwhile wait for it without the
// lock, and a failed fetch leaves the cache empty so that the next caller tries again.
base::Expected<SiteConnectivityInfo> Organization::getSiteConnectivityInfo(
    const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mCachedUrls_);
  for (;;) {
    if (cachedURLs_) return *cachedURLs_;
    if (!urlsReady_) break;
    ctx.Wait(urlsChanged_, lock, [this] { return cachedURLs_.has_value() || !urlsReady_; });
    if (!cachedURLs_ && urlsReady_) {
      if (auto err = ctx.Err()) return *err;
    }
  }
  urlsReady_ = true;
  lock.unlock();

  SiteConnectivityInfo info;
  base::Expected<void> fetched = [&]() -> base::Expected<void> {
    TRY_ASSIGN(const std::string path, net::JoinSegments({"orgs", GetOID(), "url"}));
    return client_->reliableRequest(ctx, "GET", path, makeDefaultRequest(Into(info)));
  }();

  lock.lock();
  if (fetched) cachedURLs_ = info;
  urlsReady_ = false;
  lock.unlock();
  urlsChanged_.notify_all();
  if (!fetched) return std::move(fetched).error();
  return info;
}

base::Expected<std::map<std::string, std::string>> Organization::GetURLsWithContext(
    const base::Context& ctx) {
  TRY_ASSIGN(const SiteConnectivityInfo info, getSiteConnectivityInfo(ctx));
  return info.URL.ToMap();
}

base::Expected<std::map<std::string, std::string>> Organization::GetURLs() {
  return GetURLsWithContext(base::Context());
}

base::Expected<SiteConnectivityInfo> Organization::GetSiteConnectivityInfo() {
  return getSiteConnectivityInfo(base::Context());
}

base::Expected<std::string> Organization::getServiceRoot(const std::string& key) {
  TRY_ASSIGN(const auto urls, GetURLs());
  const auto it = urls.find(key);
  if (it == urls.end() || it->second.empty()) {
    return base::Errorf("{} URL not found in organization URLs", key);
  }
  std::string root = it->second;
  if (root.rfind("http://", 0) != 0 && root.rfind("https://", 0) != 0) root = "https://" + root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace halvora
