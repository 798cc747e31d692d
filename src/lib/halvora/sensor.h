// Sensors of an organization: the record the platform describes, the handles this client adds,
// and the operations on one sensor, interactive tasking included. Tasking tags each task with
// a tracking id (the investigation id, "/" and a random UUID) and collects the answers that
// the organization's live output stream routes back under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/expected.h"
#include "base/fields.h"
#include "base/json.h"
#include "lib/halvora/device.h"

namespace halvora {

class Organization;
class FutureResults;

// One tag of a sensor. On the wire an array: element 0 is ignored, 1 to 3 are the tag, its
// author and when it was added.
struct TagInfo {
  std::string Tag;
  std::string By;
  std::string AddedTS;

  // Fills the fields in order; a failure leaves those before the failing element filled.
  base::Expected<void> UnmarshalJSON(const base::Value& in);
};

struct TaskingOptions {
  std::string InvestigationID;
  std::string InvestigationContext;
  std::string IdempotentKey;
};

struct SimpleRequestOptions {
  base::Duration Timeout{0};
  bool UntilCompletion = false;
};

struct ListSensorsOptions {
  std::string Selector;
  int64_t Limit = 0;
  bool OnlineOnly = false;
};

struct ListSensorsIterativeOptions {
  int64_t Limit = 0;
  bool OnlineOnly = false;
};

// One task, or several sent in order.
using Tasks = std::variant<std::string, std::vector<std::string>>;

struct Sensor {
  std::string OID;
  std::string IID;
  std::string SID;
  std::string DID;
  uint32_t Platform = 0;
  uint32_t Architecture = 0;
  std::string EnrollTS;
  std::string AliveTS;
  std::string InternalIP;
  std::string ExternalIP;
  std::string Hostname;
  bool IsIsolated = false;
  bool ShouldIsolate = false;
  bool IsKernelAvailable = false;

  // Not serialised.
  halvora::Organization* Organization = nullptr;  // not owned
  std::optional<halvora::Device> Device;          // whenever DID is set
  std::optional<base::Error> LastError;           // of the last operation that failed
  std::string InvestigationID;                    // the prefix of this sensor's tracking ids

  // Refreshes the fields from the platform; on a failure only LastError changes.
  Sensor& Update();
  base::Expected<void> IsolateFromNetwork();
  base::Expected<void> RejoinNetwork();
  base::Expected<std::vector<TagInfo>> GetTags();
  // The time to live goes in whole seconds, and only when positive.
  base::Expected<void> AddTag(const std::string& tag, base::Duration ttl);
  base::Expected<void> RemoveTag(const std::string& tag);
  base::Expected<void> Seal();
  base::Expected<void> Unseal();
  base::Expected<void> Task(const std::string& task,
                            const std::optional<TaskingOptions>& options = std::nullopt);
  base::Expected<void> Delete();
  base::Expected<bool> IsOnline();

  // Sends the tasks and waits for their answers: with one task the first answer alone, else
  // an array of the answers in arrival order. Without options the wait is 30 seconds.
  base::Expected<base::Value> SimpleRequest(
      const Tasks& tasks, const std::optional<SimpleRequestOptions>& options = std::nullopt);
  // Sends the tasks and hands back the collector of their answers, registered for 300 s.
  base::Expected<std::shared_ptr<FutureResults>> Request(const Tasks& tasks);

 private:
  // Keeps a failure in LastError on its way out.
  template <class T>
  base::Expected<T> kept(base::Expected<T> r) {
    if (!r) LastError = r.error();
    return r;
  }
  // The common start of both tasking calls: the collector, registered, and the tasks sent.
  base::Expected<std::shared_ptr<FutureResults>> startTasking(const std::vector<std::string>& tasks,
                                                              base::Duration ttl,
                                                              std::string& trackingID);
};

// One page of a listing and the token of the next (empty after the last).
struct SensorListPage {
  std::map<std::string, Sensor> Sensors;
  std::string ContinuationToken;
};

}  // namespace halvora

template <>
inline constexpr auto base::kFields<halvora::Sensor> = base::Fields(
    base::Field("oid", &halvora::Sensor::OID), base::Field("iid", &halvora::Sensor::IID),
    base::Field("sid", &halvora::Sensor::SID),
    base::Field("did", &halvora::Sensor::DID).OmitEmpty(),
    base::Field("plat", &halvora::Sensor::Platform),
    base::Field("arch", &halvora::Sensor::Architecture),
    base::Field("enroll", &halvora::Sensor::EnrollTS),
    base::Field("alive", &halvora::Sensor::AliveTS),
    base::Field("int_ip", &halvora::Sensor::InternalIP),
    base::Field("ext_ip", &halvora::Sensor::ExternalIP),
    base::Field("hostname", &halvora::Sensor::Hostname),
    base::Field("isolated", &halvora::Sensor::IsIsolated),
    base::Field("should_isolate", &halvora::Sensor::ShouldIsolate),
    base::Field("kernel", &halvora::Sensor::IsKernelAvailable));
