// The Gmail adapter's insides: the set of mailbox collectors with the poll slots they share,
// one collector per mailbox (messages, history, settings snapshots), and the directory client
// that keeps the set in step with the organisation's users.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/saas/gmail/api.h"
#include "adapters/saas/gmail/gmail.h"
#include "base/context.h"
#include "base/signal.h"
#include "net/http_client.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"
#include "support/polling/tasks.h"
#include "support/utils/client_view.h"
#include "support/utils/dedupe.h"
#include "support/utils/dict.h"
#include "support/utils/event.h"

namespace vrx_gmail {

class GmailAdapter;

struct MailboxTarget {
  std::string Address;  // canonical; the key of the collector set
  std::string Subject;  // impersonated in assertions; empty in the refresh-token flow
  std::string UserID;   // the user segment of the mailbox's requests
};

// The task of one mailbox on its own polling core: its ingestion client, stop event, context
// (a child of the adapter's), task and closing order. Its thread is joined by the adapter,
// never by itself or under the adapter's lock.
class MailboxCollector {
 public:
  struct Parts {
    MailboxTarget Target;
    std::unique_ptr<TokenSource> Tokens;
    std::unique_ptr<utils::Sink> Sink;
    std::shared_ptr<utils::Deduper> Deduper;
    bool OwnsDeduper = false;
    base::SysTime Since;
    base::Duration StartDelay{0};
  };
  MailboxCollector(GmailAdapter& a, Parts parts);
  MailboxCollector(const MailboxCollector&) = delete;
  MailboxCollector& operator=(const MailboxCollector&) = delete;

  // Starts the task; the adapter hears when it has ended.
  void Start();
  // Once; from any thread.
  void RequestStop() { rt_.BeginClose(closeOrder()); }
  const std::shared_ptr<base::Signal>& Stopped() const { return rt_.Stopped(); }
  // Waits for the task's thread; after Stopped has closed it returns at once.
  void Join() { rt_.Join(); }
  // Drains and closes the mailbox's sink, once; later calls return none.
  base::Expected<void> Cleanup() { return rt_.FinishClose(closeOrder()); }
  const std::string& Mailbox() const { return target_.Address; }

 private:
  using Call = std::function<base::Expected<std::string>(const base::Context& ctx)>;

  polling::CloseOrder closeOrder();
  void runCycle();
  void pollMessages();
  void pollHistory();
  void fetchHistoryBaseline();
  void pollSettings();
  void pollListCapability(std::string_view op, std::string_view eventType, std::string_view listKey,
                          std::string_view kind, const Call& call);
  void pollSingletonCapability(std::string_view op, std::string_view eventType,
                               std::string_view kind, const Call& call);
  bool shipState(std::string_view eventType, std::string_view kind, base::Object item);

  base::Expected<std::string> withRetry(std::string_view op, const Call& call);
  std::optional<utils::Dict> fetchCapability(std::string_view op, const Call& call);
  void handleCapabilityError(std::string_view op, const base::Error& err);
  void handlePermanent(std::string_view op, const base::Error& err);
  // False when collection must end.
  bool shipEvent(std::string_view eventType, base::Object payload, uint64_t timestampMs);
  bool seen(std::string_view kind, std::string_view value);

  GmailAdapter& a_;
  const MailboxTarget target_;
  const std::string tag_;
  std::unique_ptr<TokenSource> ts_;
  GmailClient client_;
  std::shared_ptr<utils::Deduper> deduper_;
  const bool ownsDeduper_;
  const base::Duration startDelay_;

  // The task's own.
  base::SysTime since_;
  base::SysTime lastSettings_{};
  std::string lastHistoryID_;

  polling::Runtime rt_;  // last: its task ends before the rest goes
};

// The organisation's user directory, read to find the mailboxes to collect.
class DirectoryClient {
 public:
  explicit DirectoryClient(GmailAdapter& a);
  struct Users {
    std::vector<std::string> Addresses;
    bool Complete = false;
  };
  base::Expected<Users> Enumerate(const base::Context& ctx);
  void Close();

 private:
  struct Page {
    std::vector<std::pair<std::string, bool>> Users;  // primaryEmail, suspended
    std::string Next;
  };
  base::Expected<Page> listUsers(const base::Context& ctx, const std::string& pageToken);

  GmailAdapter& a_;
  std::string baseURL_;
  net::HTTPClient http_;
  std::unique_ptr<TokenSource> ts_;
};

class GmailAdapter final : public utils::VRXClient {
 public:
  GmailAdapter(const base::Context& ctx, GmailConfig conf, SinkFactory newSink);
  ~GmailAdapter() override;

  // Parses the service account, starts the static collectors and discovery. On a failure
  // nothing is left running.
  base::Expected<void> Init();
  base::Expected<void> Close() override;
  std::shared_ptr<base::Signal> Stopped() const { return tasks_.Stopped(); }

  // None when the adapter is stopping or the mailbox is collected already.
  base::Expected<void> StartCollector(const std::string& address, const std::string& subject,
                                      const std::string& userID, base::Duration startDelay);
  void RemoveCollector(const std::string& address);
  std::set<std::string> ActiveMailboxes();

  const GmailConfig& Conf() const { return conf_; }
  // A mailbox's task has ended; the last task out closes the stopped signal.
  void TaskEnded() { tasks_.Release(); }
  polling::Slots& Slots() { return slots_; }
  base::Clock& Clock() const { return ctx_.GetClock(); }
  const base::Context& APIRoot() const { return apiRoot_.GetContext(); }
  const std::string& TokenURL() const { return tokenURL_; }
  const std::string& BaseURL() const { return baseURL_; }
  net::HTTPClient& APIHTTP() { return apiHTTP_; }
  const std::optional<ServiceAccount>& Account() const { return sa_; }
  net::HTTPClient& AuthHTTP() { return authHTTP_; }

  void Debug(const std::string& text) const;
  void Warn(const std::string& text) const;
  void Fail(base::Error err) const;

 private:
  base::Expected<void> start();
  std::vector<MailboxTarget> staticTargets() const;
  vrxclient::ClientOptions sensorOptions(const std::string& address) const;
  void shutdownStartedCollectors();
  base::Expected<void> cleanupCollectors(
      const std::vector<std::shared_ptr<MailboxCollector>>& collectors);
  void runDiscovery();
  void discoverOnce();

  GmailConfig conf_;
  base::Context ctx_;
  SinkFactory newSink_;
  bool usesSA_;
  std::optional<ServiceAccount> sa_;
  std::string baseURL_, tokenURL_;
  net::HTTPClient authHTTP_;
  net::HTTPClient apiHTTP_;
  polling::Slots slots_;  // bounds the API calls in flight over every mailbox
  base::CancelSource apiRoot_;
  std::unique_ptr<DirectoryClient> directory_;

  std::mutex mu_;  // over collectors_
  std::map<std::string, std::shared_ptr<MailboxCollector>> collectors_;
  std::set<std::string> staticAddrs_;
  utils::Event doStop_;
  // The discovery task, and a count for each mailbox's task and one that Init holds while it
  // starts them.
  polling::Tasks tasks_;

  std::mutex closeMu_;
  bool closed_ = false;
  std::optional<base::Error> closeErr_;
};

std::string CanonicalMailbox(std::string_view text);

}  // namespace vrx_gmail
