#include <fmt/format.h>

#include <algorithm>

#include "adapters/cloud/s3/region.h"
#include "adapters/cloud/s3/s3.h"
#include "adapters/cloud/s3/s3_source.h"
#include "base/strings.h"
#include "lib/aws/errors.h"
#include "net/http_client.h"
#include "support/bucketdrain/drainer.h"
#include "support/utils/client_view.h"
#include "support/utils/logger.h"
#include "support/utils/payload.h"

namespace vrx_s3 {
namespace {

// The store's own failures are retried as usual, and so are connections cut under a
// download, which some stores do under load.
aws::RetryPolicy connResetRetryer() {
  aws::RetryPolicy p;
  p.MaxRetries = 8;
  p.ShouldRetry = [](const base::Error& err) {
    if (aws::RetryPolicy::DefaultShouldRetry(err)) return true;
    if (err.Is(base::ErrorKind::kCancelled) || err.Is(base::ErrorKind::kTimeout)) return false;
    const std::string text = base::ToLower(err.Text());
    return text.find("connection reset by peer") != std::string::npos ||
           text.find("unexpected eof") != std::string::npos;
  };
  return p;
}

class S3Adapter final : public utils::VRXClient {
 public:
  explicit S3Adapter(std::unique_ptr<bucketdrain::Drainer> drainer)
      : drainer_(std::move(drainer)) {}
  base::Expected<void> Close() override { return drainer_->Close(); }

 private:
  std::unique_ptr<bucketdrain::Drainer> drainer_;
};

}  // namespace

base::Expected<void> S3Config::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (BucketName.empty()) return base::Error("missing bucket_name");
  if (AccessKey.empty()) return base::Error("missing access_key");
  if (SecretKey.empty()) return base::Error("missing secret_key");
  return {};
}

base::Expected<utils::Started> NewS3Adapter(const base::Context& ctx, S3Config conf) {
  conf.ParallelFetch = std::max<int64_t>(conf.ParallelFetch, 1);

  net::HTTPClientOptions httpOpts;
  httpOpts.Proxy = net::ProxyMode::kOff;
  httpOpts.Redirects = net::RedirectMode::kReturn;
  aws::Config awsConf;
  awsConf.Creds = {conf.AccessKey, conf.SecretKey, ""};
  awsConf.HTTP = std::make_shared<net::HTTPClient>(std::move(httpOpts));
  awsConf.Retry = connResetRetryer();

  std::string region = conf.Region;
  if (region.empty()) {
    auto found = getRegion(ctx, awsConf, conf.BucketName);
    if (!found) {
      if (ctx.Done()) {
        return base::Wrap(*ctx.Err(),
                          fmt::format("s3.GetBucketRegion() context cancelled: {}", *ctx.Err()));
      }
      return base::Wrap(found.error(), fmt::format("s3.GetBucketRegion(): {}", found.error()));
    }
    region = std::move(*found);
  }
  utils::Logger(conf.ClientOptions)
      .Debug(fmt::format("s3 region for {}: {}", base::Quote(conf.BucketName), region));
  awsConf.Region = region;
  auto s3 = aws::S3Client::New(awsConf);
  if (!s3) return base::Wrap(s3.error(), fmt::format("s3.NewSession(): {}", s3.error()));

  TRY_ASSIGN(std::unique_ptr<utils::TrackedSink> client, utils::NewClient(ctx, conf.ClientOptions));

  bucketdrain::Options opts;
  opts.Name = "s3";
  opts.SingleLoad = conf.SingleLoad;
  opts.ParallelFetch = static_cast<int>(std::min<int64_t>(conf.ParallelFetch, 1024));
  opts.DeleteWorkers = 8;
  opts.ClientOptions = conf.ClientOptions;
  opts.Prepare = [](const std::string& name,
                    std::string bytes) -> base::Expected<bucketdrain::Payload> {
    // Preparing is not cut short by Close either: the object's download has finished.
    TRY_ASSIGN(auto prepared, utils::PrepareBundleData(base::Context(), name, std::move(bytes)));
    return bucketdrain::Payload{std::move(prepared.Data), prepared.Compressed};
  };
  auto source = std::make_unique<S3Source>(ctx, std::move(*s3), conf.BucketName, conf.Prefix,
                                           region, conf.ClientOptions);
  auto drainer = std::make_unique<bucketdrain::Drainer>(ctx, std::move(opts), std::move(source),
                                                        std::move(client));
  std::shared_ptr<base::Signal> stopped = drainer->Start();
  return utils::Started{std::make_unique<S3Adapter>(std::move(drainer)), std::move(stopped)};
}

}  // namespace vrx_s3
