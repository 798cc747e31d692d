// Hive records in configuration documents: reading the enabled hives, and pushing them.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "lib/halvora/sync_internal.h"

namespace halvora {
namespace {

// What the hive reads of one fetch share with the caller, who may have left already.
struct HiveFetch {
  // Guards the other members once tasks are running. pending counts the reads not yet finished,
  // and err keeps the first failure only.
  std::mutex mu;
  std::condition_variable changed;
  std::optional<base::Error> err;
  size_t pending = 0;
  std::map<std::string, SyncHiveConfigData> hives;
};

}  // namespace

SyncHiveData AsSyncData(const HiveData& record) { return SyncHiveData{record.Data, record.UsrMtd}; }

SyncHiveConfigData AsSyncConfigData(const HiveConfigData& records) {
  SyncHiveConfigData out;
  for (const auto& [key, record] : records) out.emplace(key, AsSyncData(record));
  return out;
}

// The sync never sends user-interface actions, so it reads none either.
base::Expected<SyncHiveConfigData> fetchHiveConfigData(Organization& org, const HiveArgs& args) {
  TRY_ASSIGN(const HiveConfigData records, BorrowedHiveClient(org).List(args));
  SyncHiveConfigData out = AsSyncConfigData(records);
  for (auto& [key, record] : out) record.UsrMtd.UIActions.clear();
  return out;
}

// Reads the enabled hives at the same time, one task each, and returns on the first error without
// waiting for the rest. Late tasks still write to the shared state, so each holds its own pointer
// to it; org is held by reference and must outlive them.
base::Expected<std::map<std::string, SyncHiveConfigData>> syncFetchHive(
    Organization& org, const std::map<std::string, bool>& hives) {
  TRY_ASSIGN(const OrganizationInformation info, org.GetInfo());
  org.tasks_.Reap();
  auto fetch = std::make_shared<HiveFetch>();
  // Done before the first task starts, so no lock is needed here, and pending already holds its
  // full count, 2 for two enabled hives, when the first task finishes.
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
      // The request runs before the lock is taken; holding the lock here would make the hives wait
      // for one another.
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
  // The condition is tested before sleeping, so a task that finished earlier is not missed, and
  // with no hive enabled the wait ends at once.
  fetch->changed.wait(lock, [&] { return fetch->err || fetch->pending == 0; });
  if (fetch->err) return *fetch->err;
  // pending is 0 here, so no task will touch the map again and it can be moved out.
  return std::move(fetch->hives);
}

namespace {

// The data comes separately because callers pass the converted copy, not record.Data. Of the user
// metadata only expiry, enabled, tags and comment are sent.
HiveArgs writeArgs(const HiveArgs& where, const SyncHiveData& record, Dict data) {
  HiveArgs args;
  args.HiveName = where.HiveName;
  args.PartitionKey = where.PartitionKey;
  args.Key = where.Key;
  args.Data = std::move(data);
  args.Expiry = record.UsrMtd.Expiry;
  args.Enabled = record.UsrMtd.Enabled;
  args.Tags = record.UsrMtd.Tags;
  args.Comment = record.UsrMtd.Comment;
  return args;
}

bool emptyData(const std::string& json) { return json == "{}" || json == "null"; }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// The conversion works on a copy, leaving the document's record as it was. SyncHiveData::Equals
// applies the same conversion, so what is compared is what would be sent.
base::Expected<void> addHiveConfigData(Organization& org, const HiveArgs& args,
                                       const SyncHiveData& record) {
  Dict data = record.Data;
  TRY(encodeDecodeHiveData(data));
  TRY(BorrowedHiveClient(org).Add(writeArgs(args, record, std::move(data))));
  return {};
}

base::Expected<void> updateHiveConfigData(Organization& org, const HiveArgs& args,
                                          const SyncHiveData& record) {
  Dict data = record.Data;
  TRY(encodeDecodeHiveData(data));
  TRY(BorrowedHiveClient(org).Update(writeArgs(args, record, std::move(data))));
  return {};
}

base::Expected<void> removeHiveConfigData(Organization& org, const HiveArgs& args) {
  TRY(BorrowedHiveClient(org).Remove(args));
  return {};
}

base::Expected<bool> SyncHiveData::Equals(const SyncHiveData& other) const {
  Dict data = Data;
  TRY(encodeDecodeHiveData(data));
  const std::string mine = base::ToJSON(data), theirs = base::ToJSON(other.Data);
  // An empty object and null count as the same data: "{}" against "null" goes on to the metadata
  // check.
  if (mine != theirs && !(emptyData(mine) && emptyData(theirs))) return false;
  halvora::UsrMtd a = UsrMtd, b = other.UsrMtd;
  for (halvora::UsrMtd* m : {&a, &b}) {
    // An empty tag list is turned into an absent one on both copies, so that difference alone
    // causes no update.
    if (m->Tags && m->Tags->empty()) m->Tags.reset();
  }
  return base::ToJSON(a) == base::ToJSON(b);
}

// Goes through the document's hives, so a hive missing from the document is left alone even when
// enabled and forced. Each operation is added to ops after its call succeeds, so on an error ops
// holds what was really done.
base::Expected<void> syncHive(Organization& org,
                              const std::map<std::string, SyncHiveConfigData>& hives,
                              const SyncOptions& o, SyncOps& ops) {
  TRY_ASSIGN(const OrganizationInformation info, org.GetInfo());
  if (!o.SyncHives) return {};
  for (const auto& [hive, records] : hives) {
    const auto enabled = o.SyncHives->find(hive);
    if (enabled == o.SyncHives->end() || !enabled->second) continue;
    HiveArgs where;
    where.HiveName = hive;
    where.PartitionKey = info.OID;
    TRY_ASSIGN(const SyncHiveConfigData live, fetchHiveConfigData(org, where));
    for (const auto& [key, record] : records) {
      where.Key = key;
      OrgSyncOperation op{"hives", hive + "/" + key};
      const auto it = live.find(key);
      if (it == live.end()) {
        if (!o.IsDryRun) TRY(addHiveConfigData(org, where, record));
        op.IsAdded = true;
      } else {
        TRY_ASSIGN(const bool equal, record.Equals(it->second));
        if (!equal && !o.IsDryRun) TRY(updateHiveConfigData(org, where, record));
        // An update is reported as added, "+"; an unchanged record has neither flag and shows as
        // "=".
        op.IsAdded = !equal;
      }
      ops.push_back(std::move(op));
    }
    if (!o.IsForce) continue;
    // Records tagged by others stay: with tags given, only a record tagged exactly so goes.
    const std::vector<std::string> tags = sorted(o.Tags);
    // live was read before the additions, so only records that existed beforehand can be removed.
    for (const auto& [key, record] : live) {
      if (records.count(key) != 0) continue;
      // Both sides are sorted, so order does not matter: tags [b, a] match a record tagged [a, b],
      // but not one tagged [a] or [a, b, c]. Without tags in the options, each live record missing
      // from the document goes.
      if (!tags.empty() &&
          sorted(record.UsrMtd.Tags.value_or(std::vector<std::string>{})) != tags) {
        continue;
      }
      where.Key = key;
      if (!o.IsDryRun) TRY(removeHiveConfigData(org, where));
      ops.push_back(OrgSyncOperation{"hives", hive + "/" + key, false, true});
    }
  }
  return {};
}

}  // namespace halvora
