#include <fmt/format.h>

#include <algorithm>

#include "adapters/cloud/gcs/gcs.h"
#include "adapters/cloud/gcs/gcs_source.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "support/bucketdrain/drainer.h"
#include "support/google/auth.h"
#include "support/utils/client_view.h"
#include "support/utils/payload.h"

namespace vrx_gcs {
namespace {

constexpr char kScope[] = "https://www.googleapis.com/auth/devstorage.full_control";

// How long a listing or download under way when Close begins may go on.
constexpr base::Duration kCloseGrace = std::chrono::seconds(10);

class GCSAdapter final : public utils::VRXClient {
 public:
  GCSAdapter(std::unique_ptr<bucketdrain::Drainer> drainer, GCSSource* source, base::Clock& clock)
      : drainer_(std::move(drainer)), source_(source), clock_(clock) {}
  // Without Close nothing waits for what is under way.
  ~GCSAdapter() override { source_->CutOff(); }
  base::Expected<void> Close() override {
    const base::Context grace = base::Context(clock_).WithTimeout(kCloseGrace);
    base::Subscription cut = grace.OnDone([this] { source_->CutOff(); });
    return drainer_->Close();
  }

 private:
  std::unique_ptr<bucketdrain::Drainer> drainer_;
  GCSSource* source_;  // the drainer's
  base::Clock& clock_;
};

}  // namespace

base::Expected<void> GCSConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (BucketName.empty()) return base::Error("missing bucket_name");
  return {};
}

base::Expected<utils::Started> NewGCSAdapter(const base::Context& ctx, GCSConfig conf) {
  conf.ParallelFetch = std::max<int64_t>(conf.ParallelFetch, 1);

  const google::Endpoint api =
      google::ResolveEndpoint("STORAGE_EMULATOR_HOST", "https://storage.googleapis.com");
  auto source = std::make_unique<GCSSource>(
      api.Root, conf.BucketName, conf.Prefix,
      std::make_unique<net::HTTPClient>(google::APIClientOptions()), conf.ClientOptions);
  TRY_ASSIGN(
      std::unique_ptr<google::Authorizer> auth,
      google::Authorizer::New(conf.ServiceAccountCreds, {kScope}, api.Emulated, source->HTTP()));
  source->SetAuthorizer(std::move(auth));
  GCSSource* const view = source.get();

  TRY_ASSIGN(std::unique_ptr<utils::TrackedSink> client, utils::NewClient(ctx, conf.ClientOptions));

  bucketdrain::Options opts;
  opts.Name = "gcs";
  opts.SingleLoad = conf.SingleLoad;
  opts.ParallelFetch = static_cast<int>(std::min<int64_t>(conf.ParallelFetch, 1024));
  // Any listing failure ends collection; deletions go one at a time and stop at the first
  // that fails.
  opts.ListFailureStops = true;
  opts.DeleteWorkers = 1;
  opts.StopAtFirstDeleteFailure = true;
  opts.ClientOptions = conf.ClientOptions;
  opts.Prepare = [](const std::string& name,
                    std::string bytes) -> base::Expected<bucketdrain::Payload> {
    TRY_ASSIGN(auto prepared, utils::PrepareBundleData(base::Context(), name, std::move(bytes)));
    return bucketdrain::Payload{std::move(prepared.Data), prepared.Compressed};
  };
  // Storage calls and the waits for confirmation run on a context of the adapter's own that
  // nothing cancels: what is under way when Close begins completes, within Close's grace.
  auto drainer = std::make_unique<bucketdrain::Drainer>(
      base::Context(ctx.GetClock()), std::move(opts), std::move(source), std::move(client));
  std::shared_ptr<base::Signal> stopped = drainer->Start();
  return utils::Started{std::make_unique<GCSAdapter>(std::move(drainer), view, ctx.GetClock()),
                        std::move(stopped)};
}

}  // namespace vrx_gcs
