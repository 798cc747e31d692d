// HiveClient: access to the platform's store of configuration records, kept in named hives
// divided into partitions, each record holding its data and two metadata blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/fields.h"
#include "lib/halvora/dict.h"
#include "lib/halvora/organization.h"

namespace halvora {

struct HiveArgs {
  std::string HiveName;
  std::string PartitionKey;
  std::string Key;
  std::optional<Dict> Data;
  std::optional<int64_t> Expiry;
  std::optional<bool> Enabled;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> ETag;
  std::optional<std::string> Comment;
  std::string ARL;
};

// System metadata as the platform reports it.
struct SysMtd {
  std::string Etag;
  std::string CreatedBy;
  int64_t CreatedAt = 0;
  std::string LastAuthor;
  int64_t LastMod = 0;
  std::string GUID;
  std::string LastError;
  int64_t LastErrorTS = 0;
};

struct UIAction {
  std::string Label;
  std::string Location;
};

struct UsrMtd {
  bool Enabled = false;
  int64_t Expiry = 0;
  std::optional<std::vector<std::string>> Tags;
  std::string Comment;
  std::vector<UIAction> UIActions;
};

struct HiveData {
  Dict Data;
  halvora::SysMtd SysMtd;
  halvora::UsrMtd UsrMtd;

  // Compares data and user metadata, not system metadata. This record's data is first put
  // into the form a YAML reader gives it, so that a record read from a local YAML file and
  // the same record read from the platform compare equal.
  base::Expected<bool> Equals(const HiveData& other);
};

using HiveConfigData = std::map<std::string, HiveData>;

struct HiveInfo {
  std::string Name;
  std::string Partition;
};

struct HiveResp {
  std::string GUID;
  HiveInfo Hive;
  std::string Name;
};

struct HiveID {
  std::string Name;
  std::string Partition;
};

struct RecordID {
  HiveID Hive;
  std::string Name;
  std::string GUID;
};

struct GetRecordRequest {
  halvora::RecordID RecordID;
};

struct DelRecordRequest {
  halvora::RecordID RecordID;
};

struct ConfigRecordMutation {
  std::optional<halvora::SysMtd> SysMtd;
  std::optional<halvora::UsrMtd> UsrMtd;
  Dict Data;
  std::string ARL;
};

struct MutationRequest {
  halvora::RecordID RecordID;
  ConfigRecordMutation Record;
};

struct MtdMutationRequest {
  halvora::RecordID RecordID;
  halvora::UsrMtd UsrMtd;
  halvora::SysMtd SysMtd;
};

struct BatchResponse {
  Dict Data;
  std::string Error;
};

struct hiveBatchResponses {
  std::vector<BatchResponse> Responses;
};

class HiveClient;

// Operations gathered and sent in one request. Not safe for concurrent appends.
class HiveBatch {
 public:
  explicit HiveBatch(HiveClient* h) : h_(h) {}

  void GetRecord(const RecordID& record);
  void GetRecordMtd(const RecordID& record);
  void SetRecord(const RecordID& record, const ConfigRecordMutation& mutation);
  void SetRecordMtd(const RecordID& record, const UsrMtd& usr, const SysMtd& sys);
  void DelRecord(const RecordID& record);

  // Sends every operation added so far (they are kept) and gives the answers in order.
  base::Expected<std::vector<BatchResponse>> Execute();

 private:
  HiveClient* h_;
  std::vector<Dict> requests_;
};

class HiveClient {
 public:
  explicit HiveClient(std::shared_ptr<halvora::Organization> org) : Organization(std::move(org)) {}

  base::Expected<HiveConfigData> List(const HiveArgs& args);
  base::Expected<HiveConfigData> ListMtd(const HiveArgs& args);
  base::Expected<HiveData> Get(const HiveArgs& args);
  base::Expected<HiveData> GetMTD(const HiveArgs& args);
  // Needs no credentials: a record published by GUID.
  base::Expected<HiveData> GetPublicByGUID(const std::string& guid, const HiveArgs& args);
  base::Expected<HiveResp> Add(const HiveArgs& args);
  base::Expected<HiveResp> Update(const HiveArgs& args);
  // Given the record (none when it does not exist), returns the record to write, or none to
  // write nothing.
  using TxFunction =
      std::function<base::Expected<std::optional<HiveData>>(const std::optional<HiveData>&)>;
  // Reads, transforms and writes with the record's entity tag, again on every conflict.
  base::Expected<std::optional<HiveResp>> UpdateTx(const HiveArgs& args, const TxFunction& tx);
  base::Expected<base::Value> Remove(const HiveArgs& args);
  base::Expected<HiveResp> Rename(const HiveArgs& args, const std::string& newName);

  HiveBatch NewBatchOperations() { return HiveBatch(this); }

  std::shared_ptr<halvora::Organization> Organization;

 private:
  friend class HiveBatch;
  base::Expected<void> call(const std::string& method, const std::string& path, restRequest req);
};

inline HiveClient NewHiveClient(std::shared_ptr<Organization> org) {
  return HiveClient(std::move(org));
}

// A hive client for calls made while the handle is borrowed: it holds the handle without
// owning it, so a read that outlives its call never ends the handle from its own thread.
inline HiveClient BorrowedHiveClient(Organization& org) {
  return HiveClient(std::shared_ptr<Organization>(std::shared_ptr<Organization>(), &org));
}

// Writes the map as YAML and reads it back, so that its values take the YAML reader's forms.
base::Expected<void> encodeDecodeHiveData(Dict& data);

}  // namespace halvora

template <>
inline constexpr auto base::kFields<halvora::SysMtd> = base::Fields(
    base::Field("etag", &halvora::SysMtd::Etag),
    base::Field("created_by", &halvora::SysMtd::CreatedBy),
    base::Field("created_at", &halvora::SysMtd::CreatedAt),
    base::Field("last_author", &halvora::SysMtd::LastAuthor),
    base::Field("last_mod", &halvora::SysMtd::LastMod), base::Field("guid", &halvora::SysMtd::GUID),
    base::Field("last_error", &halvora::SysMtd::LastError),
    base::Field("last_error_ts", &halvora::SysMtd::LastErrorTS));

template <>
inline constexpr auto base::kFields<halvora::UIAction> =
    base::Fields(base::Field("label", &halvora::UIAction::Label),
                 base::Field("location", &halvora::UIAction::Location));

template <>
inline constexpr auto base::kFields<halvora::UsrMtd> = base::Fields(
    base::Field("enabled", &halvora::UsrMtd::Enabled),
    base::Field("expiry", &halvora::UsrMtd::Expiry), base::Field("tags", &halvora::UsrMtd::Tags),
    base::Field("comment", &halvora::UsrMtd::Comment),
    base::Field("ui_actions", &halvora::UsrMtd::UIActions).OmitEmpty());

template <>
inline constexpr auto base::kFields<halvora::HiveData> =
    base::Fields(base::Field("data", &halvora::HiveData::Data).OmitEmpty(base::Format::kYAML),
                 base::Field("sys_mtd", &halvora::HiveData::SysMtd),
                 base::Field("usr_mtd", &halvora::HiveData::UsrMtd));

template <>
inline constexpr auto base::kFields<halvora::HiveInfo> =
    base::Fields(base::Field("name", &halvora::HiveInfo::Name),
                 base::Field("partition", &halvora::HiveInfo::Partition));

template <>
inline constexpr auto base::kFields<halvora::HiveResp> = base::Fields(
    base::Field("guid", &halvora::HiveResp::GUID), base::Field("hive", &halvora::HiveResp::Hive),
    base::Field("name", &halvora::HiveResp::Name));

template <>
inline constexpr auto base::kFields<halvora::HiveID> =
    base::Fields(base::Field("name", &halvora::HiveID::Name),
                 base::Field("partition", &halvora::HiveID::Partition));

template <>
inline constexpr auto base::kFields<halvora::RecordID> = base::Fields(
    base::Field("hive", &halvora::RecordID::Hive), base::Field("name", &halvora::RecordID::Name),
    base::Field("guid", &halvora::RecordID::GUID));

template <>
inline constexpr auto base::kFields<halvora::GetRecordRequest> =
    base::Fields(base::Field("record_id", &halvora::GetRecordRequest::RecordID));

template <>
inline constexpr auto base::kFields<halvora::DelRecordRequest> =
    base::Fields(base::Field("record_id", &halvora::DelRecordRequest::RecordID));

template <>
inline constexpr auto base::kFields<halvora::ConfigRecordMutation> =
    base::Fields(base::Field("sys_mtd", &halvora::ConfigRecordMutation::SysMtd),
                 base::Field("usr_mtd", &halvora::ConfigRecordMutation::UsrMtd),
                 base::Field("data", &halvora::ConfigRecordMutation::Data),
                 base::Field("arl", &halvora::ConfigRecordMutation::ARL).OmitEmpty());

template <>
inline constexpr auto base::kFields<halvora::MutationRequest> =
    base::Fields(base::Field("record_id", &halvora::MutationRequest::RecordID),
                 base::Field("record", &halvora::MutationRequest::Record));

template <>
inline constexpr auto base::kFields<halvora::MtdMutationRequest> =
    base::Fields(base::Field("record_id", &halvora::MtdMutationRequest::RecordID),
                 base::Field("usr_mtd", &halvora::MtdMutationRequest::UsrMtd),
                 base::Field("sys_mtd", &halvora::MtdMutationRequest::SysMtd));

template <>
inline constexpr auto base::kFields<halvora::BatchResponse> =
    base::Fields(base::Field("data", &halvora::BatchResponse::Data),
                 base::Field("error", &halvora::BatchResponse::Error));

template <>
inline constexpr auto base::kFields<halvora::hiveBatchResponses> =
    base::Fields(base::Field("responses", &halvora::hiveBatchResponses::Responses));
