/*
 * Builds the queue client, the sink and the engine, then starts the engine with PrepareBatch as
 * its batch callback. From then on the engine drives the work; the returned adapter object owns it
 * and passes Close on. Both clients are made before the engine, so a failure there returns with no
 * engine started.
 */
#include <chrono>

#include "adapters/cloud/sqs/records.h"
#include "adapters/cloud/sqs/sqs.h"
#include "lib/aws/sqs.h"
#include "support/sqsbatch/engine.h"
#include "support/sqsbatch/sqs_source.h"
#include "support/utils/client_view.h"

namespace vrx_sqs {
namespace {

class SQSAdapter final : public utils::VRXClient {
 public:
  explicit SQSAdapter(std::unique_ptr<sqsbatch::Engine> engine) : engine_(std::move(engine)) {}
  base::Expected<void> Close() override { return engine_->Close(); }

 private:
  std::unique_ptr<sqsbatch::Engine> engine_;
};

}  // namespace

base::Expected<void> SQSConfig::Validate() const {
  // Checks stop at the first failure: with region and queue_url both empty, the error is "missing
  // region".
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (AccessKey.empty()) return base::Error("missing access_key");
  if (SecretKey.empty()) return base::Error("missing secret_key");
  if (Region.empty()) return base::Error("missing region");
  if (QueueURL.empty()) return base::Error("missing queue_url");
  return {};
}

base::Expected<utils::Started> NewSQSAdapter(const base::Context& ctx, SQSConfig conf) {
  aws::Config awsConf;
  awsConf.Region = conf.Region;
  awsConf.Creds = {conf.AccessKey, conf.SecretKey, ""};
  TRY_ASSIGN(std::unique_ptr<aws::SQSClient> sqs, aws::SQSClient::New(std::move(awsConf)));
  TRY_ASSIGN(std::unique_ptr<utils::TrackedSink> client, utils::NewClient(ctx, conf.ClientOptions));

  sqsbatch::EngineOptions opts;
  // Copied, not moved, because the callback below takes the same options again.
  opts.ClientOptions = conf.ClientOptions;
  // Nothing but Close ends the adapter's work: the host's context only made the client.
  auto engine = std::make_unique<sqsbatch::Engine>(
      base::Context(), std::make_unique<sqsbatch::SQSSource>(std::move(sqs), conf.QueueURL),
      std::move(client), std::move(opts));
  // The callback needs the very engine it is given to. The plain pointer survives the later move
  // of the unique_ptr, which changes the owner but not the engine's address.
  sqsbatch::Engine* e = engine.get();
  TRY_ASSIGN(std::shared_ptr<base::Signal> stopped,
             e->Start([e, clientOpts = conf.ClientOptions](const base::Context& batchCtx,
                                                           const sqsbatch::Batch& messages) {
               return PrepareBatch(*e, clientOpts, batchCtx, messages);
             }));
  return utils::Started{std::make_unique<SQSAdapter>(std::move(engine)), std::move(stopped)};
}

}  // namespace vrx_sqs
