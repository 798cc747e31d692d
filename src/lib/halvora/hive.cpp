/*
 * Reads and writes hive records over REST, singly, in batches or in a read-transform-write loop.
 * Single-record paths are hive, hive name, partition and key, usually followed by data, mtd or
 * rename, and the requests of HiveClient and HiveBatch go through HiveClient::call. Writes are
 * tied to the version that was read by the entity tag in the system metadata: Update fetches it
 * itself, Add takes it from its arguments, and UpdateTx carries it from Get to Add and starts
 * again when it no longer matches. Schema lookup and validation go through the organization's
 * generic requests instead.
 */
#include "lib/halvora/hive.h"

#include "base/compress.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "lib/halvora/client.h"
#include "net/url.h"

namespace halvora {

namespace {

constexpr const char* kRecordNotFound = "RECORD_NOT_FOUND";
constexpr const char* kETagMismatch = "ETAG_MISMATCH";

// The platform's codes are recognized by searching the error text, so an error passed to this must
// keep the code in its text.
bool mentions(const base::Error& err, const char* code) {
  return err.Text().find(code) != std::string::npos;
}

// The user metadata a write sends: what the arguments give, zero for the rest.
UsrMtd userMetadataOf(const HiveArgs& args) {
  // Nothing is merged in from the stored record: an unset Enabled goes out as false and an unset
  // Expiry as 0, while unset Tags stay unset.
  UsrMtd m;
  m.Expiry = args.Expiry.value_or(0);
  m.Enabled = args.Enabled.value_or(false);
  m.Tags = args.Tags;
  m.Comment = args.Comment.value_or(std::string());
  return m;
}

base::Expected<std::string> recordPath(const HiveArgs& args, const char* last) {
  return net::JoinSegments({"hive", args.HiveName, args.PartitionKey, args.Key, last});
}

}  // namespace

base::Expected<void> HiveClient::call(const std::string& method, const std::string& path,
                                      restRequest req) {
  // Each request gets a fresh default context, so callers have no context of their own to pass in.
  return Organization->client().reliableRequest(base::Context(), method, path, std::move(req));
}

base::Expected<HiveConfigData> HiveClient::List(const HiveArgs& args) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"hive", args.HiveName, args.PartitionKey}));
  HiveConfigData out;
  TRY(call("GET", path, makeDefaultRequest(Into(out))));
  return out;
}

base::Expected<HiveConfigData> HiveClient::ListMtd(const HiveArgs& args) {
  TRY_ASSIGN(HiveConfigData out, List(args));
  // The records are fetched whole by List and their data is dropped here, so this transfers as
  // much as List does.
  for (auto& [name, record] : out) record.Data.clear();
  return out;
}

base::Expected<HiveData> HiveClient::Get(const HiveArgs& args) {
  if (args.Key.empty()) return base::Error("key is required", base::ErrorKind::kInvalid);
  TRY_ASSIGN(const std::string path, recordPath(args, "data"));
  HiveData out;
  TRY(call("GET", path, makeDefaultRequest(Into(out))));
  return out;
}

base::Expected<HiveData> HiveClient::GetMTD(const HiveArgs& args) {
  if (args.Key.empty()) return base::Error("key is required", base::ErrorKind::kInvalid);
  TRY_ASSIGN(const std::string path, recordPath(args, "mtd"));
  HiveData out;
  TRY(call("GET", path, makeDefaultRequest(Into(out))));
  // Keeps the result free of data whatever the answer held.
  out.Data.clear();
  return out;
}

// The record is found by the GUID in the form; args.Key is not used. Hive name, partition and GUID
// are checked before anything is sent.
base::Expected<HiveData> HiveClient::GetPublicByGUID(const std::string& guid,
                                                     const HiveArgs& args) {
  if (args.HiveName.empty()) return base::Error("hive name is required", base::ErrorKind::kInvalid);
  if (args.PartitionKey.empty()) {
    return base::Error("partition key is required", base::ErrorKind::kInvalid);
  }
  if (guid.empty()) return base::Error("GUID is required", base::ErrorKind::kInvalid);
  TRY_ASSIGN(const std::string path,
             net::JoinSegments({"hive-public", args.HiveName, args.PartitionKey}));
  URLValues form{{"guid", {guid}}};
  if (args.ETag) form["etag"] = {*args.ETag};
  HiveData out;
  TRY(call("POST", path, makeDefaultRequest(Into(out)).withURLValues(std::move(form))));
  return out;
}

base::Expected<HiveResp> HiveClient::Add(const HiveArgs& args) {
  if (args.Key.empty()) return base::Error("key required", base::ErrorKind::kInvalid);
  TRY_ASSIGN(const std::string path, recordPath(args, "data"));
  // Absent data is written as JSON null, which is distinct from an empty object.
  const std::string json = args.Data ? base::WriteJSON(args.Data->ToValue()) : "null";
  URLValues form;
  // The order matters to the reader of the field: JSON text and a newline, then gzip, then base64,
  // which makes the binary result fit for a form value.
  form["gzdata"] = {base::Base64Encode(base::GzipCompress(json + "\n"))};
  form["usr_mtd"] = {base::ToJSON(userMetadataOf(args))};
  // Presence decides, not content: a tag that is set but empty is still sent, and UpdateTx relies
  // on this for a record it did not find.
  if (args.ETag) form["etag"] = {*args.ETag};
  if (!args.ARL.empty()) form["arl"] = {args.ARL};
  HiveResp out;
  TRY(call("POST", path, makeDefaultRequest(Into(out)).withURLValues(std::move(form))));
  return out;
}

// Makes two requests, a read for the current entity tag and then the write; args.ETag is not
// consulted. With data such as {"a": 1} it reads the record and posts to data. With absent or
// empty data it reads and posts mtd only, so passing an empty Dict does not clear the stored data.
base::Expected<HiveResp> HiveClient::Update(const HiveArgs& args) {
  if (args.Key.empty()) return base::Error("key required", base::ErrorKind::kInvalid);
  URLValues form;
  form["usr_mtd"] = {base::ToJSON(userMetadataOf(args))};
  const bool withData = args.Data && !args.Data->empty();
  if (withData) {
    // The fetched system metadata goes back with the write: it carries the entity tag.
    TRY_ASSIGN(HiveData current, Get(args));
    current.Data = *args.Data;
    form["data"] = {base::WriteJSON(current.Data.ToValue())};
    form["sys_mtd"] = {base::ToJSON(current.SysMtd)};
  } else {
    TRY_ASSIGN(const HiveData current, GetMTD(args));
    form["etag"] = {current.SysMtd.Etag};
  }
  TRY_ASSIGN(const std::string path, recordPath(args, withData ? "data" : "mtd"));
  HiveResp out;
  TRY(call("POST", path, makeDefaultRequest(Into(out)).withURLValues(std::move(form))));
  return out;
}

// The transform can run several times and should have no lasting effect of its own. For example,
// the record is read with tag e1, another writer moves it to e2, the write with e1 is refused, and
// the record is read again and given to tx afresh. The number of rounds is not limited.
base::Expected<std::optional<HiveResp>> HiveClient::UpdateTx(const HiveArgs& args,
                                                             const TxFunction& tx) {
  if (!tx) return base::Error("tx function required", base::ErrorKind::kInvalid);
  std::optional<HiveData> current;
  // A missing record is not a failure here: current stays empty, so tx can decide to create it.
  // Other read errors end the call.
  if (auto got = Get(args)) {
    current = std::move(*got);
  } else if (!mentions(got.error(), kRecordNotFound)) {
    return std::move(got).error();
  }
  for (;;) {
    TRY_ASSIGN(const std::optional<HiveData> next, tx(current));
    // No record from tx means no write, reported as success with an empty optional.
    if (!next) return std::optional<HiveResp>();
    HiveArgs write;
    write.HiveName = args.HiveName;
    write.PartitionKey = args.PartitionKey;
    write.Key = args.Key;
    write.Data = next->Data;
    write.Expiry = next->UsrMtd.Expiry;
    write.Enabled = next->UsrMtd.Enabled;
    write.Tags = next->UsrMtd.Tags;
    write.Comment = next->UsrMtd.Comment;
    // The tag must come from the record tx was given, not from the one it returned, since that is
    // the version the change was based on.
    write.ETag = current ? current->SysMtd.Etag : std::string();
    auto added = Add(write);
    if (added) return std::optional<HiveResp>(std::move(*added));
    // Only a tag conflict leads to another round; other write errors are returned at once.
    if (!mentions(added.error(), kETagMismatch)) return std::move(added).error();
    TRY_ASSIGN(HiveData fresh, Get(args));
    current = std::move(fresh);
  }
}

base::Expected<base::Value> HiveClient::Remove(const HiveArgs& args) {
  // The path ends at the key, with no further segment, so recordPath does not fit here.
  TRY_ASSIGN(const std::string path,
             net::JoinSegments({"hive", args.HiveName, args.PartitionKey, args.Key}));
  base::Value answer;
  TRY(call("DELETE", path, makeDefaultRequest(IntoValue(answer))));
  return answer;
}

base::Expected<HiveResp> HiveClient::Rename(const HiveArgs& args, const std::string& newName) {
  if (args.Key.empty()) return base::Error("key required", base::ErrorKind::kInvalid);
  if (newName.empty()) return base::Error("new name required", base::ErrorKind::kInvalid);
  // The path carries the current name, and the new one travels in the form.
  TRY_ASSIGN(const std::string path, recordPath(args, "rename"));
  HiveResp out;
  TRY(call("POST", path, makeDefaultRequest(Into(out)).withURLValues({{"new_name", {newName}}})));
  return out;
}

namespace {

// Wraps a request under its operation name, so a read becomes {"get_record": {"record_id": ...}}.
// The request is converted here, so later changes to the caller's record do not reach the batch.
template <class T>
Dict operation(const char* name, const T& request) {
  Dict d;
  d[name] = base::ToValue(request);
  return d;
}

}  // namespace

void HiveBatch::GetRecord(const RecordID& record) {
  requests_.push_back(operation("get_record", GetRecordRequest{record}));
}
// Shares its request type with GetRecord; the operation name alone tells them apart.
void HiveBatch::GetRecordMtd(const RecordID& record) {
  requests_.push_back(operation("get_record_mtd", GetRecordRequest{record}));
}
void HiveBatch::SetRecord(const RecordID& record, const ConfigRecordMutation& mutation) {
  requests_.push_back(operation("set_record", MutationRequest{record, mutation}));
}
void HiveBatch::SetRecordMtd(const RecordID& record, const UsrMtd& usr, const SysMtd& sys) {
  requests_.push_back(operation("set_record_mtd", MtdMutationRequest{record, usr, sys}));
}
void HiveBatch::DelRecord(const RecordID& record) {
  requests_.push_back(operation("delete_record", DelRecordRequest{record}));
}

base::Expected<std::vector<BatchResponse>> HiveBatch::Execute() {
  // An empty batch succeeds without sending a request.
  if (requests_.empty()) return std::vector<BatchResponse>();
  URLValues form;
  // This reference points into form, so the values must be filled in before form is moved into the
  // request.
  std::vector<std::string>& values = form["request"];
  // Each operation is one member holding a record, whose members go in field order.
  for (const Dict& r : requests_) {
    values.push_back(base::WriteJSON(r.ToValue(), base::KeyOrder::kAsHeld));
  }
  hiveBatchResponses out;
  TRY(h_->call("POST", "hive",
               makeDefaultRequest(Into(out))
                   .withURLValues(std::move(form))
                   .withTimeout(std::chrono::seconds(300))));
  // Success means the batch as a whole was answered. An operation that failed is reported in the
  // Error of its own response, which callers must check.
  return std::move(out.Responses);
}

// Data is replaced only after the YAML has parsed, so a failure leaves it as it was. A result that
// is not an object becomes an empty Dict.
base::Expected<void> encodeDecodeHiveData(Dict& data) {
  TRY_ASSIGN(const base::YAMLNode node, base::ParseYAML(base::WriteYAML(data.ToValue())));
  base::Value v = base::YAMLToValue(node);
  data = v.is_object() ? Dict(std::move(v.get_object())) : Dict();
  return {};
}

// Changes this record as it compares: its data is rewritten through YAML and empty tags become
// unset. The other record is not put through YAML, so the one read from a local file belongs on
// this side.
base::Expected<bool> HiveData::Equals(const HiveData& other) {
  TRY(encodeDecodeHiveData(Data));
  // Absent and empty data are the same record.
  if (base::WriteJSON(Data.ToValue()) != base::WriteJSON(other.Data.ToValue())) return false;
  if (UsrMtd.Tags && UsrMtd.Tags->empty()) UsrMtd.Tags.reset();
  // A copy, because the other record is const and its empty tags must be unset in the same way
  // before the comparison.
  halvora::UsrMtd theirs = other.UsrMtd;
  if (theirs.Tags && theirs.Tags->empty()) theirs.Tags.reset();
  return base::ToJSON(UsrMtd) == base::ToJSON(theirs);
}

// Schemas and validation are organization operations on hives.

base::Expected<Dict> Organization::GetHiveSchema(const std::string& hiveName) {
  Dict out;
  // The lambda gathers path and request failures into one result, so both get the same message
  // prefix.
  auto r = [&]() -> base::Expected<void> {
    TRY_ASSIGN(const std::string path, net::JoinSegments({"hive", hiveName, "schema"}));
    return GenericGETRequest(path, Dict(), Into(out));
  }();
  if (!r) {
    return base::Wrap(r.error(), "failed to get hive schema for " + base::Quote(hiveName) + ": " +
                                     r.error().Text());
  }
  return out;
}

base::Expected<Dict> Organization::ValidateHiveRecord(const std::string& hive,
                                                      const std::string& partition,
                                                      const std::string& key,
                                                      const std::optional<Dict>& data) {
  Dict out;
  auto r = [&]() -> base::Expected<void> {
    TRY_ASSIGN(const std::string path,
               net::JoinSegments({"hive", hive, partition, key, "validate"}));
    Dict form;
    // The record travels as JSON text inside one form field, and absent data is validated as an
    // empty object.
    form["data"] = base::WriteJSON(data ? data->ToValue() : base::Value(base::Object()));
    return GenericPOSTRequest(path, form, Into(out));
  }();
  if (!r) {
    return base::Wrap(r.error(), "failed to validate hive record " + base::Quote(key) +
                                     " in hive " + base::Quote(hive) + ": " + r.error().Text());
  }
  return out;
}

}  // namespace halvora
