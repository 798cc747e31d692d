// The SentinelOne adapter's parts, shared by its REST readers (sentinel_one_adapter.cpp) and
// its unified-alerts readers (unified_alerts.cpp): one API client, the retry wrapper whose
// outcomes decide whether a task goes on, and the shipping of one record.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/security/sentinel_one/s1_client.h"
#include "adapters/security/sentinel_one/sentinel_one.h"
#include "base/durations.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"

namespace vrx_sentinelone {

std::vector<std::string> SplitCSV(std::string_view text);
std::string NormalizeCSV(std::string_view text);

// The unified-alerts query for one product (empty: none), window and cursor.
GraphQLRequest UnifiedAlertsRequest(const SentinelOneConfig& conf, const std::string& product,
                                    int64_t startMs, int64_t endMs,
                                    const std::optional<std::string>& cursor);

class SentinelOneAdapter final : public utils::VRXClient {
 public:
  SentinelOneAdapter(SentinelOneConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock);

  // False when it has nothing to collect.
  bool Start();
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }
  base::Expected<void> Close() override;

 private:
  enum class Outcome { kSucceeded, kAttemptsUsed, kStop };
  template <class T>
  struct Result {
    Outcome Is;
    std::optional<T> Value;
  };

  // Transient failures are retried with the back-off; the last one used up is an error and the
  // caller goes on. Any other failure is an error that stops every task.
  template <class T, class Call>
  Result<T> callWithRetry(std::string_view name, Call&& call) {
    const int attempts = static_cast<int>(std::clamp<int64_t>(conf_.MaxRetryAttempts, 1, 1 << 20));
    polling::RetryLoop loop{
        .Settings = {conf_.RetryBaseDelay, conf_.MaxRetryDelay, attempts},
        .Transient = IsTransientError,
        .Stop = &rt_.Stop(),
        .OnRetry =
            [&](int n, base::Duration wait, const base::Error& err) {
              rt_.Log().Warn(
                  fmt::format("transient error (attempt {}/{}), waiting {} before retry: {}", n,
                              attempts, base::FormatDuration(wait), err.Text()));
            },
    };
    base::Expected<T> got = polling::Retry(rt_.Ctx(), loop, std::forward<Call>(call));
    if (got) return {Outcome::kSucceeded, std::move(*got)};
    if (rt_.Stop().IsSet()) return {Outcome::kStop, std::nullopt};
    if (polling::RetriesExhausted(got.error())) {
      rt_.Log().Error(base::Wrap(got.error(), fmt::format("{}: failed after {} attempts: {}", name,
                                                          attempts, got.error().Text())));
      return {Outcome::kAttemptsUsed, std::nullopt};
    }
    rt_.Log().Error(base::Wrap(got.error(), fmt::format("{}: {}", name, got.error().Text())));
    rt_.Stop().Set();
    return {Outcome::kStop, std::nullopt};
  }

  Result<PagedData> getWithRetry(const std::string& path, net::Values query);
  void fetchEvents(const std::string& path);
  void fetchAgents();
  void fetchUnifiedAlerts(const std::string& product);

  SentinelOneConfig conf_;
  std::vector<std::string> urls_;
  SentinelOneClient client_;
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace vrx_sentinelone
