// The bucket as the drainer sees it, over Cloud Storage's JSON API: listing pages (size and
// generation come as texts), downloads pinned to the listed generation that ask for the bytes
// as stored, and deletions on condition that the generation still matches.
#pragma once

#include <memory>
#include <string>

#include "base/expected.h"
#include "lib/vrxclient/options.h"
#include "net/http_client.h"
#include "support/bucketdrain/drainer.h"
#include "support/google/auth.h"

namespace vrx_gcs {

// The deletion failed, but the object is gone or was replaced after its download (412): done,
// and a replacement is collected by a later pass.
bool objectDeleteRace(const base::Error& err);

class GCSSource final : public bucketdrain::Source {
 public:
  // root: the API's root ("https://storage.googleapis.com" or an emulator's).
  GCSSource(std::string root, std::string bucket, std::string prefix,
            std::unique_ptr<net::HTTPClient> http, vrxclient::ClientOptions logs);
  // Made after the client, which it signs the requests of.
  void SetAuthorizer(std::unique_ptr<google::Authorizer> auth) { auth_ = std::move(auth); }
  net::HTTPClient& HTTP() { return *http_; }

  base::Expected<bucketdrain::Page> List(const std::string& token) override;
  base::Expected<bucketdrain::Fetched> Fetch(const bucketdrain::Object& obj) override;
  base::Expected<void> Remove(const bucketdrain::Object& obj, const std::string& identity) override;
  bool DeleteRace(const base::Error& err) const override { return objectDeleteRace(err); }

  // Ends the listing or download under way, and every later one. Shutdown does this once its
  // grace has passed: nothing read after shipping stopped could be shipped anyway, and an
  // unanswered request must not hold the process up.
  void CutOff() { cut_.Cancel(); }

 private:
  base::Expected<std::string> objectURL(const std::string& name) const;

  std::string root_, bucket_, prefix_;
  std::unique_ptr<net::HTTPClient> http_;
  std::unique_ptr<google::Authorizer> auth_;
  vrxclient::ClientOptions logs_;
  base::CancelSource cut_;
};

}  // namespace vrx_gcs
