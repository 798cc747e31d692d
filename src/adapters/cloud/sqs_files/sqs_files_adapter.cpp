/*
 * Runs the adapter: the engine hands batches to prepareBatch, which takes the notifications one
 * after another and spreads each one's objects over a fixed set of worker threads. An object
 * travels through fileQueue to a worker, is read and shipped there, and its outcome comes back
 * through the notification's fileResults. The kind of each error decides whether a file is
 * skipped, a notification is retained or the whole batch fails. Workers start before the engine
 * and are stopped after its receiving ends.
 */
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "adapters/cloud/sqs_files/notification.h"
#include "adapters/cloud/sqs_files/objects.h"
#include "adapters/cloud/sqs_files/sqs_files.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "lib/aws/endpoints.h"
#include "net/url.h"
#include "support/sqsbatch/engine.h"
#include "support/sqsbatch/sqs_source.h"
#include "support/utils/client_view.h"
#include "support/utils/logger.h"

namespace vrx_sqs_files {
namespace {

// Without an error, dep is the acknowledgement dependency of the shipped record; with one, dep is
// left at its default.
struct fileResult {
  acktrack::ACKDependency dep;
  std::optional<base::Error> err;
};

// Where the workers report a notification's objects. It has room for every object, so a
// worker never waits to report, also after the notification gave up.
struct fileResults {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<fileResult> ready;
};

// Carries everything a worker needs. The shared pointers keep the result box and the bucket's
// reader alive even if the notification has already returned.
struct fileInfo {
  std::string bucket;
  notifiedObject object;
  std::shared_ptr<fileResults> done;
  base::Context ctx;
  std::shared_ptr<bucketReader> downloader;
};

// Hands objects to idle workers, one at a time: a sender waits until a worker takes its
// object, so at most parallel_fetch objects are worked on in the whole adapter.
class fileQueue {
 public:
  bool Send(const base::Context& ctx, fileInfo item) {
    std::unique_lock lock(mu_);
    // Waits for both a free slot and an idle worker. With two workers busy, a third object stays
    // with its sender until one of them calls Take again.
    if (!ctx.Wait(cv_, lock, [&] { return closed_ || (!pending_ && idle_ > 0); })) return false;
    if (closed_) return false;
    pending_ = std::move(item);
    // The sender takes the worker off the idle count itself; otherwise a second sender could count
    // on the same worker before it wakes.
    --idle_;
    cv_.notify_all();
    return true;
  }
  std::optional<fileInfo> Take() {
    std::unique_lock lock(mu_);
    ++idle_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || pending_.has_value(); });
    // Looked at before the closed state, so an object accepted before Close is still worked on.
    if (pending_) {
      auto item = std::move(pending_);
      // Moving from an optional leaves it engaged, so without the reset the slot would look
      // occupied for good.
      pending_.reset();
      cv_.notify_all();
      return item;
    }
    // Leaving without an object takes back the registration made on entry.
    --idle_;
    return std::nullopt;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<fileInfo> pending_;
  int idle_ = 0;
  bool closed_ = false;
};

uint64_t nowMs(const base::Context& ctx) {
  return static_cast<uint64_t>(base::UnixMillis(ctx.GetClock().Now()));
}

class SQSFilesAdapter final : public utils::VRXClient {
 public:
  explicit SQSFilesAdapter(SQSFilesConfig conf, aws::Config awsConf)
      : conf_(std::move(conf)), objects_(std::move(awsConf), conf_.ClientOptions.OnWarning) {}
  ~SQSFilesAdapter() override {
    engine_.reset();  // joins the receiver, which has joined the workers
    stopWorkers();
  }

  base::Expected<std::shared_ptr<base::Signal>> Start(std::unique_ptr<aws::SQSClient> sqs,
                                                      std::unique_ptr<utils::TrackedSink> vrx) {
    sqsbatch::EngineOptions opts;
    opts.ClientOptions = conf_.ClientOptions;
    opts.RegisterOnlyAdmitted = true;
    // Every batch has ended by then, so no object is sent to a closed queue.
    opts.AfterReceive = [this] { stopWorkers(); };
    engine_ = std::make_unique<sqsbatch::Engine>(
        base::Context(), std::make_unique<sqsbatch::SQSSource>(std::move(sqs), conf_.QueueURL),
        std::move(vrx), std::move(opts));
    // Started before the engine, so the first batch finds workers to take its objects.
    for (int64_t i = 0; i < conf_.ParallelFetch; ++i) {
      workers_.emplace_back([this] { processFiles(); });
    }
    return engine_->Start([this](const base::Context& ctx, const sqsbatch::Batch& messages) {
      return prepareBatch(ctx, messages);
    });
  }

  base::Expected<void> Close() override { return engine_->Close(); }

 private:
  // Runs after receiving ends and again from the destructor; the second run finds no threads left.
  // The queue is closed before joining because idle workers wait in Take until then.
  void stopWorkers() {
    std::lock_guard lock(workersMu_);
    files_.Close();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    workers_.clear();
  }

  void warn(const std::string& text) const { utils::Logger(conf_.ClientOptions).Warn(text); }

  // Sorts the notifications of a batch. If the first ships a record, the second names only absent
  // objects and the third has no body, ToDelete is {0, 1} and Admitted is true.
  base::Expected<sqsbatch::Prepared> prepareBatch(const base::Context& ctx,
                                                  const sqsbatch::Batch& messages) {
    sqsbatch::Prepared out;
    for (size_t i = 0; i < messages.size(); ++i) {
      auto admitted = processNotification(ctx, messages[i], out.Dependency);
      if (!admitted) {
        const base::Error& err = admitted.error();
        // Once the context has ended, no notification is set aside as retained; the error goes to
        // the engine instead.
        if (!ctx.Done() && err.Is(errS3TestEvent)) {
          warn(err.Text());
          continue;
        }
        if (!ctx.Done() && err.As<permanentNotificationError>() != nullptr) {
          warn(fmt::format("retaining unprocessable SQS notification for redrive/DLQ: {}", err));
          continue;
        }
        return err;
      }
      // A notification that admitted nothing is still listed for deletion, since its objects were
      // all absent or undecodable.
      out.Admitted = out.Admitted || *admitted;
      out.ToDelete.push_back(i);
    }
    return out;
  }

  // Ships the notification's objects, folding their records into dep; true when any record
  // was admitted.
  base::Expected<bool> processNotification(const base::Context& ctx, const sqsbatch::Message& msg,
                                           acktrack::ACKDependency& batchDep) {
    TRY_ASSIGN(std::vector<notifiedObject> objects,
               ParseNotification(msg.Body, {conf_.Bucket, conf_.BucketPath, conf_.FilePath}));
    // Readers for all buckets are resolved before the first object is sent, so a bad bucket name
    // or failed lookup ends the notification with nothing shipped. The map also holds each reader
    // if the shared cache drops it meanwhile.
    std::map<std::string, std::shared_ptr<bucketReader>> readers;
    for (const auto& o : objects) {
      if (readers.count(o.bucket) != 0) continue;
      // A name that is no bucket name can never be read, and must not reach a host name.
      if (auto ok = aws::BucketAddressing(o.bucket, aws::Endpoint{}); !ok) {
        return Mark<permanentNotificationError>(base::Wrap(
            ok.error(), fmt::format("bucket {}: {}", base::Quote(o.bucket), ok.error())));
      }
      TRY_ASSIGN(readers[o.bucket], objects_.downloaderForBucket(ctx, o.bucket));
    }

    // Each return cancels this context, so objects still with the workers can stop early when one
    // failure has already decided the outcome.
    base::CancelSource derived(ctx);
    struct cancelOnExit {
      base::CancelSource& c;
      ~cancelOnExit() { c.Cancel(); }
    } guard{derived};
    auto results = std::make_shared<fileResults>();
    for (const auto& o : objects) {
      if (!files_.Send(ctx, {o.bucket, o, results, derived.GetContext(), readers[o.bucket]})) {
        // Send fails for two reasons; with the context still live, it must be the closed queue.
        if (auto cause = ctx.Err()) return *cause;
        return base::Error(vrxclient::ErrClientClosed);
      }
    }
    bool admitted = false;
    std::optional<base::Error> permanent;
    // Results come in order of completion. Only their number matters, as a worker reports exactly
    // one per object.
    for (size_t got = 0; got < objects.size(); ++got) {
      fileResult r;
      {
        std::unique_lock lock(results->mu);
        if (!ctx.Wait(results->cv, lock, [&] { return !results->ready.empty(); })) {
          return *ctx.Err();
        }
        r = std::move(results->ready.front());
        results->ready.pop_front();
      }
      if (!r.err) {
        TRY_ASSIGN(batchDep, batchDep.Include(r.dep));
        admitted = true;
      } else if (ctx.Done()) {
        return *ctx.Err();
      } else if (r.err->As<absentSourceError>() != nullptr) {
        warn(fmt::format("S3 source absent; completing file without admission: {}", *r.err));
      } else if (const auto* u = r.err->As<undecodableFileError>()) {
        warn(fmt::format("skipped_undecodable_files=1 bucket={} object_key={}: {}",
                         base::Quote(u->Bucket), base::Quote(u->Key), *r.err));
      } else if (r.err->As<permanentNotificationError>() != nullptr) {
        // The first such error is kept while the remaining results are still collected, so the
        // other objects ship and enter the batch dependency. With three objects and one
        // undecodable key, two can be shipped and the notification is retained all the same.
        if (!permanent) permanent = r.err;
      } else {
        // Any other error ends the notification without waiting for the rest, and through
        // prepareBatch the batch too.
        return *r.err;
      }
    }
    if (permanent) return *permanent;
    return admitted;
  }

  // A worker's life: it ends when Take returns nothing. Failures are reported like successes,
  // since the notification waits for a result per object.
  void processFiles() {
    while (auto item = files_.Take()) {
      fileResult r;
      auto dep = processFile(*item);
      if (dep) {
        r.dep = *dep;
      } else {
        r.err = dep.error();
      }
      std::lock_guard lock(item->done->mu);
      item->done->ready.push_back(std::move(r));
      item->done->cv.notify_all();
    }
  }

  base::Expected<acktrack::ACKDependency> processFile(const fileInfo& f) {
    // The notification may have given up between sending the object and this point; then no
    // download is begun.
    if (auto cause = f.ctx.Err()) return *cause;
    std::string key = f.object.key;
    if (conf_.IsDecodeObjectKey) {
      auto decoded = net::QueryUnescape(key);
      // The escape stays malformed however often the message returns, hence the permanent kind. A
      // valid key such as "a+b%2Fc" becomes "a b/c".
      if (!decoded) return Mark<permanentNotificationError>(decoded.error());
      key = std::move(*decoded);
    }
    TRY_ASSIGN(utils::BundleData payload,
               objects_.read(f.ctx, *f.downloader, f.bucket, key, f.object.versionID));
    return shipEventContext(f.ctx, std::move(payload));
  }

  base::Expected<acktrack::ACKDependency> shipEventContext(const base::Context& ctx,
                                                           utils::BundleData payload) {
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    // The bytes go into exactly one of the two fields, as the flag from the preparation says.
    auto& field = payload.Compressed ? msg->CompressedBundlePayload : msg->BundlePayload;
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.Data.data());
    field.assign(bytes, bytes + payload.Data.size());
    // The swap gives the memory back before shipping, where clear() could keep the capacity.
    std::string().swap(payload.Data);  // one copy of a large object at a time
    msg->TimestampMs = nowMs(ctx);
    return engine_->ShipContext(ctx, msg);
  }

  SQSFilesConfig conf_;
  objectReader objects_;
  fileQueue files_;
  std::mutex workersMu_;
  std::vector<std::thread> workers_;
  std::unique_ptr<sqsbatch::Engine> engine_;
};

}  // namespace

base::Expected<void> SQSFilesConfig::Validate() const {
  // Stops at the first failure, so an error names a single field even when several are empty.
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (AccessKey.empty()) return base::Error("missing access_key");
  if (SecretKey.empty()) return base::Error("missing secret_key");
  if (Region.empty()) return base::Error("missing region");
  if (QueueURL.empty()) return base::Error("missing queue_url");
  return {};
}

base::Expected<utils::Started> NewSQSFilesAdapter(const base::Context& ctx, SQSFilesConfig conf) {
  // With no worker at all, Send would wait until its context ended.
  if (conf.ParallelFetch < 1) conf.ParallelFetch = 1;
  // Defaults are written into the configuration because ParseNotification uses the paths exactly
  // as it gets them.
  if (conf.BucketPath.empty()) conf.BucketPath = "bucket";
  if (conf.FilePath.empty()) conf.FilePath = "files/path";

  aws::Config awsConf;
  awsConf.Region = conf.Region;
  awsConf.Creds = {conf.AccessKey, conf.SecretKey, ""};
  // Passed as a copy, because the adapter needs the same settings for its S3 clients.
  TRY_ASSIGN(std::unique_ptr<aws::SQSClient> sqs, aws::SQSClient::New(awsConf));
  TRY_ASSIGN(std::unique_ptr<utils::TrackedSink> client, utils::NewClient(ctx, conf.ClientOptions));
  auto adapter = std::make_unique<SQSFilesAdapter>(std::move(conf), std::move(awsConf));
  // If this fails, the adapter is destroyed on return, and its destructor joins the workers
  // already started.
  TRY_ASSIGN(std::shared_ptr<base::Signal> stopped,
             adapter->Start(std::move(sqs), std::move(client)));
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_sqs_files
