// The query task runs the query, reads its schema and result pages on a reader thread of the
// run, and ships the rows as they come; a run succeeds only when the reader reached the last
// page and every row was admitted. Any failed run ends the adapter.
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "adapters/cloud/bigquery/bigquery.h"
#include "adapters/cloud/bigquery/query.h"
#include "base/durations.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "support/google/auth.h"
#include "support/google/errors.h"
#include "support/utils/client_view.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_bigquery {
namespace {

using namespace std::chrono_literals;

constexpr char kScope[] = "https://www.googleapis.com/auth/bigquery";
// Put blocks at this many rows, so a slow sink holds the reader back. Beyond the queue, the reader
// keeps at most the page it is handing over.
constexpr size_t kQueueRows = 5000;
constexpr int kStartAttempts = 3;

// Rows between the reader and the sender, each with the result's columns.
class RowQueue {
 public:
  struct Row {
    // Shared by the rows of one page, so a queued row stays readable after the reader has moved on
    // to the next page.
    std::shared_ptr<const Schema> Columns;
    base::Array Cells;
  };
  // False when the queue was closed meanwhile.
  bool Put(Row row) {
    std::unique_lock<std::mutex> lock(mu_);
    // One condition variable serves both sides: Put waits here for room, Take for a row, and Close
    // has to wake either. That is why every change notifies all waiters.
    cv_.wait(lock, [&] { return closed_ || rows_.size() < kQueueRows; });
    if (closed_) return false;
    rows_.push_back(std::move(row));
    cv_.notify_all();
    return true;
  }
  std::optional<Row> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !rows_.empty(); });
    // Empty after the wait means closed as well, so nullopt marks the end of the rows and not a
    // pause between pages.
    if (rows_.empty()) return std::nullopt;
    Row r = std::move(rows_.front());
    rows_.pop_front();
    cv_.notify_all();
    return r;
  }
  // Ends the reading: what is queued can still be taken unless `drop`.
  void Close(bool drop) {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (drop) rows_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Row> rows_;
  bool closed_ = false;
};

// Decides whether startQuery may try again. Cancellation is ruled out first, so a call that was
// cancelled is not repeated even if it also carries a retryable status or a transport error.
bool transient(const base::Error& err) {
  if (google::IsCancellation(err)) return false;
  const int s = err.Status();
  return s == 429 || s >= 500 || err.As<google::TransportError>() != nullptr;
}

class BigQueryAdapter final : public utils::VRXClient {
 public:
  BigQueryAdapter(BigQueryConfig conf, std::unique_ptr<Client> bq,
                  std::unique_ptr<utils::TrackedSink> vrx, const base::Context& base,
                  base::Duration interval)
      : conf_(std::move(conf)),
        log_(conf_.ClientOptions),
        bq_(std::move(bq)),
        vrx_(std::move(vrx)),
        cancel_(base),
        interval_(interval) {}
  ~BigQueryAdapter() override { (void)Close(); }

  std::shared_ptr<base::Signal> Start() {
    // The signal must exist before the thread that closes it. It closes whichever way queryTask
    // returns, so a holder learns of a finished one-time load as well as of a failed run.
    stopped_ = base::Signal::Make();
    task_ = std::thread([this] {
      queryTask();
      stopped_->Close();
    });
    return stopped_;
  }

  // Runs once; later calls return the stored result. It joins task_, so it must not be called from
  // that thread.
  base::Expected<void> Close() override {
    std::call_once(closeOnce_, [this] {
      // The join below may have to wait for a Ship that blocks for up to an hour, so the watchdog
      // starts first and runs until the sink is closed.
      auto watchdog = utils::StopBlockedProducers(vrx_.get(), ctx().GetClock());
      log_.Debug("closing");
      cancel_.Cancel();
      if (task_.joinable()) task_.join();
      // Draining comes after the join, when no more rows can be shipped, and before the sink is
      // closed. If both steps fail, the drain error is the one reported.
      base::Expected<void> drained = vrx_->Drain(60s);
      auto closed = utils::CloseVRX(*vrx_, conf_.ClientOptions);
      watchdog.Stop();
      if (!drained) {
        closeErr_ = drained.error();
      } else if (!closed.Err) {
        closeErr_ = closed.Err.error();
      }
    });
    return closeErr_ ? base::Expected<void>(*closeErr_) : base::Expected<void>();
  }

 private:
  const base::Context& ctx() const { return cancel_.GetContext(); }

  void queryTask() {
    for (;;) {
      base::Expected<void> run = lookupAndSend();
      if (!run) {
        if (!run.error().Is(vrxclient::ErrClientClosed)) {
          log_.Error(base::Wrapf(run.error(), "bigquery error: {}"));
        }
        return;
      }
      if (conf_.IsOneTimeLoad) return;
      if (!ctx().Sleep(interval_)) return;
    }
  }

  base::Expected<Job> startQuery() {
    TRY_ASSIGN(const std::string id, base::RandomBytes(16));
    // Chosen once, outside the loop, so that every attempt names the same job: "vrx_" and 32 hex
    // digits. With a new name per attempt, a lost answer could lead to the query running twice.
    const std::string jobID = "vrx_" + base::HexEncode(id);
    for (int attempt = 1;; ++attempt) {
      auto job = bq_->StartQuery(ctx(), jobID, conf_.SQLQuery);
      // A repeat that finds the job made by an attempt whose answer was lost goes on with it.
      if (job) return job;
      if (attempt > 1 && job.error().Status() == 409) return Job{jobID, {}};
      // With three attempts the waits are 1s and then 2s; the third failure is returned at once. A
      // 409 on the first attempt is not transient and is returned too.
      if (attempt >= kStartAttempts || !transient(job.error()) || ctx().Done()) return job;
      (void)ctx().Sleep(std::chrono::seconds(attempt));
    }
  }

  base::Expected<void> lookupAndSend() {
    auto job = startQuery();
    if (!job) return std::move(job).error();
    // Fetched anew in each run, and before the reader starts: an early return past that point
    // would destroy a joinable thread, which terminates the process.
    TRY_ASSIGN(const Schema table,
               bq_->TableSchema(ctx(), conf_.BigQueryProject, conf_.DatasetName, conf_.TableName));

    RowQueue queue;
    // The reader writes readErr and reachedEnd without a lock; they may be read only after the
    // join.
    std::optional<base::Error> readErr;
    bool reachedEnd = false;
    std::thread reader([&] {
      base::Expected<void> r = readPages(*job, queue);
      if (!r) {
        readErr = std::move(r).error();
      } else {
        reachedEnd = !ctx().Done();
      }
      // Rows queued before a read error are kept and still shipped; the error is returned
      // afterwards.
      queue.Close(false);
    });
    std::optional<base::Error> sendErr;
    while (auto row = queue.Take()) {
      if (ctx().Done()) break;
      base::Expected<void> shipped = send(table, *row);
      if (!shipped) {
        sendErr = std::move(shipped).error();
        break;
      }
    }
    // Wakes a reader blocked in Put on a full queue, without which the join would never return.
    // After a normal end the queue is already empty.
    queue.Close(true);
    reader.join();
    // The send error goes first: closing the queue makes readPages return without an error, so
    // reachedEnd can be true although rows were dropped.
    if (sendErr) return *sendErr;
    if (readErr) return *readErr;
    if (ctx().Done()) return *ctx().Err();
    if (!reachedEnd) return base::Error("bigquery result reading ended early");
    return {};
  }

  base::Expected<void> readPages(const Job& job, RowQueue& queue) {
    std::string token;
    base::Duration pause = 200ms;
    for (;;) {
      TRY_ASSIGN(ResultPage page, bq_->Results(ctx(), job, token));
      if (!page.Complete) {
        // While the job is incomplete the same token is asked for again, after 200ms, 400ms,
        // 800ms, 1.6s and then 2s each time.
        if (!ctx().Sleep(pause)) return *ctx().Err();
        pause = std::min<base::Duration>(pause * 2, 2s);
        continue;
      }
      auto columns = std::make_shared<const Schema>(std::move(page.Columns));
      for (base::Array& cells : page.Rows) {
        // A closed queue means the sender has given up and holds the reason itself, so this is not
        // reported as a read error.
        if (!queue.Put({columns, std::move(cells)})) return {};
      }
      if (page.Next.empty()) return {};
      token = std::move(page.Next);
    }
  }

  base::Expected<void> send(const Schema& table, const RowQueue::Row& row) {
    TRY_ASSIGN(base::Object record, Record(table, *row.Columns, row.Cells));
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    msg->JsonPayload = std::move(record);
    // The time of shipping, not a time taken from the row.
    msg->TimestampMs = static_cast<uint64_t>(base::UnixMillis(ctx().GetClock().Now()));
    base::Expected<void> shipped = vrx_->Ship(msg, 10s);
    if (!shipped && shipped.error().Is(vrxclient::ErrBufferFull)) {
      log_.Warn("stream falling behind");
      // The same message is offered again, now for up to an hour. Meanwhile the queue fills and
      // the reader stops fetching pages.
      shipped = vrx_->Ship(msg, 1h);
    }
    if (!shipped && !shipped.error().Is(vrxclient::ErrClientClosed)) {
      log_.Error(base::Wrapf(shipped.error(), "ship(): {}"));
    }
    return shipped;
  }

  // Must stay declared before log_, which is built from conf_ because the constructor's argument
  // has been moved from by then.
  BigQueryConfig conf_;
  const utils::Logger log_;
  std::unique_ptr<Client> bq_;
  std::unique_ptr<utils::TrackedSink> vrx_;
  base::CancelSource cancel_;
  const base::Duration interval_;
  std::shared_ptr<base::Signal> stopped_;
  std::thread task_;
  std::once_flag closeOnce_;
  std::optional<base::Error> closeErr_;
};

}  // namespace

// Reports the first missing field only. The interval's format is not checked here but when
// NewBigQueryAdapter parses it.
base::Expected<void> BigQueryConfig::Validate() const {
  if (ProjectID.empty()) return base::Error("missing project_id");
  if (BigQueryProject.empty()) return base::Error("missing bigquery project name");
  if (DatasetName.empty()) return base::Error("missing dataset_name");
  if (TableName.empty()) return base::Error("missing table_name");
  if (SQLQuery.empty()) return base::Error("missing sql query");
  return {};
}

base::Expected<utils::Started> NewBigQueryAdapter(const base::Context& ctx, BigQueryConfig conf) {
  // The adapter's own context on the host's clock: only Close ends its work.
  const base::Context base(ctx.GetClock());
  const google::Endpoint api =
      google::ResolveEndpoint("BIGQUERY_EMULATOR_HOST", "https://bigquery.googleapis.com");
  auto bq = std::make_unique<Client>(api.Root, conf.ProjectID);
  // The authorizer is built on the client's own HTTP object, so the client is created first and
  // given the authorizer afterwards.
  TRY_ASSIGN(std::unique_ptr<google::Authorizer> auth,
             google::Authorizer::New(conf.ServiceAccountCreds, {kScope}, api.Emulated, bq->HTTP()));
  bq->SetAuthorizer(std::move(auth));
  TRY_ASSIGN(std::unique_ptr<utils::TrackedSink> vrx, utils::NewClient(base, conf.ClientOptions));
  // Parsed for a one-time load too. The sink is already open here, so a failure has to close it
  // before returning.
  auto interval = base::ParseDuration(conf.QueryInterval);
  if (!interval) {
    (void)utils::CloseVRX(*vrx, conf.ClientOptions);
    return base::Wrapf(std::move(interval).error(), "invalid query interval: {}");
  }
  // The task thread captures the adapter's address; on the heap it stays put when ownership passes
  // to the caller.
  auto adapter = std::make_unique<BigQueryAdapter>(std::move(conf), std::move(bq), std::move(vrx),
                                                   base, *interval);
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_bigquery
