/*
 * Prepares an adapter's client options and starts the adapter. RunAdapter finds the type and its
 * record, passes the record's options through ApplyLogging and then calls Start. The callbacks
 * installed there share one log limiter and one statistics object, which a repeating timer prints.
 */
#include "host/dispatch.h"

#include "host/crash_report.h"
#include "host/log.h"
#include "host/log_limiter.h"
#include "host/usage.h"
#include "lib/vrxclient/crash_report.h"
#include "os/localtime.h"

namespace host {
namespace {

// One report for the whole process: every client gets the same one, the first to connect
// delivers it.
std::shared_ptr<vrxclient::CrashReport> processCrashReport() {
  // The pending report is looked up on the first call only, and a null result is kept too, so
  // InitCrashReporting has to run before any options are prepared.
  static const std::shared_ptr<vrxclient::CrashReport> report = [] {
    const auto& pending = PendingCrashReport();
    return pending ? vrxclient::CrashReport::New(pending->Text, pending->OnDelivered) : nullptr;
  }();
  return report;
}

void scheduleStatistics(base::Clock& clock, std::shared_ptr<AdapterStats> stats) {
  (void)clock.Schedule(base::SatAdd(clock.Steady(), std::chrono::seconds(10)),
                       [&clock, stats = std::move(stats)]() mutable {
                         {
                           // The inner block releases M before stats is moved into the next timer,
                           // so the lock never outlasts this closure's hold on its mutex.
                           std::lock_guard lk(stats->M);
                           Log("FLO {}: last_ack={} last_pressure={}", os::LogStamp(clock.Now()),
                               os::LogStamp(stats->LastAck), os::LogStamp(stats->LastBackPressure));
                         }
                         scheduleStatistics(clock, std::move(stats));
                       });
}

}  // namespace

vrxclient::ClientOptions ApplyLogging(vrxclient::ClientOptions opts, base::Clock& clock) {
  opts.LivenessTimeout = base::Duration::zero();
  opts.ReconnectTimeout = base::Duration::zero();
  opts.CrashReport = processCrashReport();

  auto stats = std::make_shared<AdapterStats>();
  // Both times begin at now, so the first statistics line shows the set-up time until a real event
  // replaces it.
  stats->LastAck = stats->LastBackPressure = clock.Now();

  std::shared_ptr<LogLimiter> limiter = NewAdapterLogLimiter();
  opts.DebugLog = [limiter](const std::string& s) { limiter->Log("DBG", s); };
  opts.OnWarning = [limiter](const std::string& s) { limiter->Log("WRN", s); };
  opts.OnError = [limiter](const base::Error& e) { limiter->Log("ERR", e.Text()); };

  opts.BufferOptions.OnBackPressure = [stats, &clock] {
    std::lock_guard lk(stats->M);
    stats->LastBackPressure = clock.Now();
  };
  opts.BufferOptions.OnAck = [stats, &clock] {
    std::lock_guard lk(stats->M);
    stats->LastAck = clock.Now();
  };
  // Moved last, since the callbacks above needed their own copies; each firing then schedules the
  // next, ten seconds on.
  scheduleStatistics(clock, std::move(stats));
  return opts;
}

base::Expected<utils::Started> RunAdapter(const base::Context& ctx, std::string_view type,
                                          bool show, Configuration conf) {
  const AdapterType* t = FindAdapterType(type);
  if (t == nullptr) {
    return base::Error(LogError("unknown adapter_type: {}", type), base::ErrorKind::kInvalid);
  }
  // Not null here: the type was just found in AdapterTypes(), and General holds a record for each
  // entry.
  AdapterConfig* member = conf.General.Member(type);
  member->ClientOptions() = ApplyLogging(std::move(member->ClientOptions()));
  member->ClientOptions().Architecture = kArchitecture;

  // The constructor works on its own copy, so what is printed is the prepared record without
  // the defaults the adapter fills in.
  auto started = member->Start(ctx);
  // Printed before the result is checked, so a failed start also shows the settings it was given.
  if (show) PrintConfig(type, *t->Record, member->Record());
  if (!started) {
    const base::Error cause = started.error();
    return base::Wrap(cause, LogError("error instantiating client: {}", cause));
  }
  return started;
}

}  // namespace host
