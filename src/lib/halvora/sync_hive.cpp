// Hive records in configuration documents: reading enabled hives for the fetch.
#include <condition_variable>
#include <mutex>

#include "lib/halvora/sync_internal.h"

namespace halvora {
namespace {

// A hive client for calls made while the handle is borrowed: it holds the handle without
// owning it, so a read that outlives its call never ends the handle from its own thread.
HiveClient borrowedHiveClient(Organization& org) {
  return HiveClient(std::shared_ptr<Organization>(std::shared_ptr<Organization>(), &org));
}

// What the hive reads of one fetch share with the caller, who may have left already.
struct HiveFetch {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<base::Error> err;
  size_t pending = 0;
  std::map<std::string, SyncHiveConfigData> hives;
};

}  // namespace

base::Expected<SyncHiveConfigData> fetchHiveConfigData(Organization& org, const HiveArgs& args) {
  TRY_ASSIGN(const HiveConfigData records, borrowedHiveClient(org).List(args));
  SyncHiveConfigData out;
  for (const auto& [key, record] : records) {
    SyncHiveData& d = out[key];
    d.Data = record.Data;
    d.UsrMtd.Enabled = record.UsrMtd.Enabled;
    d.UsrMtd.Expiry = record.UsrMtd.Expiry;
    d.UsrMtd.Tags = record.UsrMtd.Tags;
    d.UsrMtd.Comment = record.UsrMtd.Comment;
  }
  return out;
}

base::Expected<std::map<std::string, SyncHiveConfigData>> syncFetchHive(
    Organization& org, const std::map<std::string, bool>& hives) {
  TRY_ASSIGN(const OrganizationInformation info, org.GetInfo());
  org.tasks_.Reap();
  auto fetch = std::make_shared<HiveFetch>();
  for (const auto& [hive, enabled] : hives) {
    if (!enabled) continue;
    fetch->hives[hive];
    ++fetch->pending;
  }
  for (const auto& [hive, enabled] : hives) {
    if (!enabled) continue;
    HiveArgs args;
    args.HiveName = hive;
    args.PartitionKey = info.OID;
    org.tasks_.Start([&org, fetch, args] {
      auto records = fetchHiveConfigData(org, args);
      std::lock_guard<std::mutex> lock(fetch->mu);
      if (records) {
        fetch->hives[args.HiveName] = std::move(*records);
      } else if (!fetch->err) {
        fetch->err = std::move(records).error();
      }
      --fetch->pending;
      fetch->changed.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(fetch->mu);
  fetch->changed.wait(lock, [&] { return fetch->err || fetch->pending == 0; });
  if (fetch->err) return *fetch->err;
  return std::move(fetch->hives);
}

}  // namespace halvora
