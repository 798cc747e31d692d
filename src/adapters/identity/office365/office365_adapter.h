// The Office 365 adapter's parts: the classified API failure, and the adapter itself with its
// feed tasks, whose API requests all go through one client-credentials transport. The constructor
// taking a sink is what tests use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/identity/office365/office365.h"
#include "base/context.h"
#include "base/signal.h"
#include "lib/jetpath/jetpath.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/receipt.h"
#include "net/http_client.h"
#include "support/mscloud/client_credentials.h"
#include "support/utils/client_view.h"
#include "support/utils/event.h"

namespace vrx_o365 {

// What the request path returns once the adapter's stop event is set.
inline constexpr base::ErrorId errStopping{"adapter stopping"};

// The classification of a failed API or token request, attached to its error.
struct apiError : base::ErrorDetail {
  bool transient = false;        // worth retrying
  base::Duration retryAfter{0};  // asked for by the server
  base::SysTime notBefore{};     // not to be fetched again before this; zero for none
  bool gone = false;             // the content no longer exists
};
base::Error makeAPIError(base::Error err, const apiError& kind);
const apiError* findAPIError(const base::Error& err);
// The service's Retry-After: a signed number of seconds or a date, cut to `cap`; 0 for none.
base::Duration retryAfter(std::string_view text, base::SysTime now, base::Duration cap);

// One feed's failure bookkeeping; owned by its task alone.
struct leftBlob {
  base::SysTime since, expires, notBefore;
};
struct failureState {
  base::SysTime failingSince{};
  std::map<std::string, leftBlob> leftBlobs;
  base::SysTime lastLeftReport{};
  base::SysTime leftNotBefore{};

  void reset() { failingSince = {}; }
  base::Duration failingFor(base::SysTime now) {
    if (failingSince == base::SysTime{}) failingSince = now;
    return now - failingSince;
  }
  void restart(base::SysTime now) { failingSince = now; }
};

struct listItem {
  std::string ContentType, ContentID, ContentURI, ContentCreated, ContentExpiration;
};

struct shipCounts {
  uint64_t shipped = 0, duplicate = 0, repeated = 0;
};

class Office365Adapter final : public utils::VRXClient {
 public:
  // The constructor proper; the host's NewOffice365Adapter gives it a new ingestion client.
  static base::Expected<std::pair<std::unique_ptr<Office365Adapter>, std::shared_ptr<base::Signal>>>
  New(const base::Context& ctx, std::unique_ptr<utils::ReceiptSink> sink, Office365Config conf);
  ~Office365Adapter() override;

  base::Expected<void> Close() override;

  // Exposed for tests.
  base::Duration backoff(int attempt, base::Duration retryAfter);
  shipCounts shipContentBatch(std::string_view body, bool& ok);

 private:
  explicit Office365Adapter(Office365Config conf);

  base::Expected<std::string> get(const base::Context& ctx, const std::string& url,
                                  net::HeaderList* headers);
  base::Expected<std::string> getWithRetry(const std::string& url, std::string_view what,
                                           failureState& state, base::Duration limit,
                                           net::HeaderList* headers);
  base::Expected<void> makeOneRegistrationRequest(const std::string& url);
  bool allowedURL(const std::string& url) const;
  void updateBearerToken();

  void fetchEvents(std::string contentURL);
  bool pollOnce(const std::string& url, failureState& state);
  std::pair<bool, bool> processPage(const std::vector<listItem>& items, failureState& state,
                                    DedupeStats& stats);
  void leaveBlob(failureState& state, bool track, const base::Error& err, const listItem& item);
  void expireLeftBlobs(failureState& state, base::SysTime now);
  void reportLeftBlobs(failureState& state, base::SysTime now, std::string_view text);
  bool isDone(const std::string& key);
  void markDone(const std::string& key, base::SysTime created);

  struct batchEvent {
    std::string_view raw;
    utils::DedupeKey key;
    int64_t checkIdx = 0;
    bool repeated = false;
  };
  bool shipChunk(std::vector<batchEvent>& chunk, std::set<std::string>& seen, shipCounts& counts);
  bool admitContext(const base::Context& ctx, std::string_view raw, bool ackRequested,
                    vrxclient::AdmissionReceipt& receipt);
  bool waitConfirmedContext(const base::Context& ctx, const vrxclient::AdmissionReceipt& r);
  void reportConfirmationTimeout(const base::Context& chunk);
  base::Duration confirmationTimeout() const;

  // A vendor's answer as a report may quote it: the secrets and tokens it echoes redacted.
  std::string redacted(std::string_view body) const;
  void debug(const std::string& text) const;
  void warn(const std::string& text) const;
  void error(const base::Error& err) const;

  Office365Config conf_;
  base::Clock& clock_;
  std::unique_ptr<utils::ReceiptSink> vrxClient_;
  std::unique_ptr<net::HTTPClient> httpClient_;
  std::unique_ptr<mscloud::ClientCredentialsTransport> transport_;
  std::string endpoint_;
  std::string endpointType_;
  std::shared_ptr<base::Signal> chStopped_;
  std::vector<std::thread> feeds_;
  std::atomic<size_t> running_{0};
  utils::Event doStop_;
  base::CancelSource stopCtx_;
  std::shared_ptr<utils::CheckingDeduper> checker_;
  std::shared_ptr<utils::BatchDeduper> batcher_;
  std::mutex closeMu_;
  bool closed_ = false;
  std::optional<base::Expected<void>> closeResult_;
};

base::SysTime parseSourceTime(std::string_view text);
bool isContentGone(int status, std::string_view body);
std::string confirmedKey(std::string_view id);

}  // namespace vrx_o365
