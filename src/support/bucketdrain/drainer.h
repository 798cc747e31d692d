// Empties a bucket into the platform: listing passes from the first object, parallel downloads
// handed on in listing order, one bundle record per object shipped through the
// acknowledgement tracker, and deletion of an object only once the platform has acknowledged
// its record. The bucket is the only state: after a restart the next pass finds whatever was
// not deleted.
//
// What differs between object stores (listing, download and identity, deletion and which of
// its failures mean "already gone") is a Source; how listing failures and deletions are
// handled are Options.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "lib/vrxclient/options.h"
#include "support/acktrack/tracker.h"
#include "support/utils/client_view.h"
#include "support/utils/logger.h"

namespace bucketdrain {

// One listed object. Tag is what the listing says of its identity (an entity tag, a
// generation); empty when the listing gave none.
struct Object {
  std::string Name;
  int64_t Size = 0;
  std::string Tag;
};

struct Page {
  std::vector<Object> Objects;
  bool More = false;  // another page follows, asked for with Next
  std::string Next;
  // Set when this page can be processed but the listing cannot go on after it (a next token
  // that does not advance): handled as a listing failure once the page is done.
  std::optional<base::Error> NextErr;
};

// A downloaded object: its bytes and the identity that a deletion must match.
struct Fetched {
  std::string Data;
  std::string Identity;
};

// A prepared payload: bytes to ship, and whether they are a gzip stream kept compressed.
struct Payload {
  std::string Data;
  bool Compressed = false;
};

class Source {
 public:
  virtual ~Source() = default;
  // One page from `token` ("" for the first page of a pass).
  virtual base::Expected<Page> List(const std::string& token) = 0;
  // Downloads the whole object. The source reports its own failures.
  virtual base::Expected<Fetched> Fetch(const Object& obj) = 0;
  // Deletes the object, on condition that it is still the one downloaded.
  virtual base::Expected<void> Remove(const Object& obj, const std::string& identity) = 0;
  // True when a failed deletion counts as done (the object is gone, or was replaced and the
  // replacement stays for a later pass).
  virtual bool DeleteRace(const base::Error& err) const = 0;
  // Called after each batch of deletions.
  virtual void AfterDeletes() {}
};

struct Options {
  std::string Name;  // "s3": the prefix of its messages
  bool SingleLoad = false;
  int ParallelFetch = 1;
  // A listing failure: reported and the pass ended (the next starts from the first object),
  // or, with ListFailureStops, the end of collection.
  bool ListFailureStops = false;
  int DeleteWorkers = 8;
  // With one worker: stop a batch at its first failed deletion.
  bool StopAtFirstDeleteFailure = false;
  // Turns a downloaded object into its payload (gzip kept compressed, Parquet as JSON lines).
  std::function<base::Expected<Payload>(const std::string& name, std::string bytes)> Prepare;
  vrxclient::ClientOptions ClientOptions;  // the log callbacks
};

// Objects larger than this (as listed) are never downloaded.
inline constexpr int64_t kMaxObjectSize = 100 << 20;

class Drainer {
 public:
  // ctx bounds the deletions and the waits for confirmation; downloads and listings run to
  // their end whatever happens to it.
  Drainer(const base::Context& ctx, Options opts, std::unique_ptr<Source> source,
          std::unique_ptr<utils::TrackedSink> client);
  ~Drainer();
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  // Starts the collection task; the signal closes when it ends.
  std::shared_ptr<base::Signal> Start();

  // Stops collection, drains the client for up to 60 seconds, deletes what was acknowledged
  // by then and closes the client. Runs once; later calls return the first result.
  base::Expected<void> Close();

 private:
  struct pendingObjectDelete {
    uint64_t marker = 0;
    acktrack::ACKDependency dependency;
    Object obj;
    std::string identity;
  };
  struct fetchResult {
    Object obj;
    std::optional<Payload> payload;
    std::string identity;
  };
  class objectACKView;

  void collect();
  base::Expected<bool> lookForFiles();
  base::Expected<bool> processListing(const std::vector<Object>& objects);
  fetchResult download(const Object& obj);
  bool processEvent(fetchResult& item);
  base::Expected<void> waitForDelivery(size_t limit);
  base::Expected<void> confirmDelete();
  base::Expected<size_t> confirmedDeletePrefix();
  base::Expected<void> deleteConfirmedPrefix(size_t count);

  base::Context ctx_;
  base::Clock& clock_;
  Options opts_;
  const utils::Logger log_{opts_.ClientOptions};
  std::unique_ptr<Source> source_;
  std::unique_ptr<utils::TrackedSink> client_;
  std::unique_ptr<objectACKView> view_;
  std::unique_ptr<acktrack::ACKTracker> tracker_;
  uint64_t admitted_ = 0;
  acktrack::ACKDependency lastDependency_;
  std::vector<pendingObjectDelete> pendingDeletes_;
  std::optional<base::Error> deleteErr_;
  std::atomic<bool> isStop_{false};
  // Cancelled by Close (and the destructor), so that the pause between empty passes ends at
  // once; the host's context alone would not end it.
  base::CancelSource stop_;
  std::thread task_;
  std::shared_ptr<base::Signal> stopped_;
  std::once_flag closeOnce_;
  std::optional<base::Error> closeErr_;
};

}  // namespace bucketdrain
