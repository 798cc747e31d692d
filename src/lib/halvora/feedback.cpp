/*
 * Sends questions to people through the feedback extension and manages the channels they go out
 * on. The Request calls build a Dict from question and the put helpers, then pass it to ask, which
 * makes the extension request and returns the reply. The channel calls work instead on the
 * extension's configuration record in a hive: getConfig reads it, the "channels" list in its data
 * is read or rebuilt, and setConfig writes the record back with the tag it was read with.
 */
#include "lib/halvora/feedback.h"

#include <utility>

#include "base/error.h"
#include "lib/halvora/hive.h"
#include "lib/halvora/organization.h"

namespace halvora {
namespace {

constexpr const char* kExtension = "ext-feedback";

// Where the extension keeps its configuration, channels included.
HiveArgs configArgs(const Organization& org) {
  // The partition is the organization's id and the key is the extension's name, so an organization
  // has one such record.
  HiveArgs args;
  args.HiveName = "extension_config";
  args.PartitionKey = org.GetOID();
  args.Key = kExtension;
  return args;
}

// An empty text is left out of the request rather than sent as "".
void putText(Dict& data, const char* key, const std::string& value) {
  if (!value.empty()) data[key] = value;
}

// Tests IsNull() and not empty(), so an explicit {} is sent while an absent Dict is left out.
void putMap(Dict& data, const char* key, const Dict& value) {
  if (!value.IsNull()) data[key] = value.ToValue();
}

void putCommon(Dict& data, const std::string& caseID, const std::string& playbookName,
               int64_t timeoutSeconds, const Dict& timeoutContent) {
  putText(data, "case_id", caseID);
  putText(data, "playbook_name", playbookName);
  // Zero stands for no timeout stated and is not sent; other values go as given, negative ones
  // included.
  if (timeoutSeconds != 0) data["timeout_seconds"] = timeoutSeconds;
  putMap(data, "timeout_content", timeoutContent);
}

// These three are set even when empty, unlike the optional members added later.
Dict question(const std::string& channel, const std::string& text, const std::string& destination) {
  Dict data;
  data["channel"] = channel;
  data["question"] = text;
  data["feedback_destination"] = destination;
  return data;
}

// The pointer leads into data, so it holds until that list is replaced or data goes away. A
// missing or non-array "channels" gives nullptr.
const base::Array* channelList(const Dict& data) {
  const base::Value* v = data.if_contains("channels");
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

std::string textOf(const base::Object& o, const char* key) {
  const base::Value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Entries that are not objects are skipped, and a missing or non-text member reads as "".
std::vector<FeedbackChannel> channelsFromData(const Dict& data) {
  std::vector<FeedbackChannel> out;
  const base::Array* list = channelList(data);
  if (list == nullptr) return out;
  for (const base::Value& v : *list) {
    if (!v.is_object()) continue;
    const base::Object& o = v.get_object();
    out.push_back({textOf(o, "name"), textOf(o, "channel_type"), textOf(o, "output_name")});
  }
  return out;
}

base::Error readFailed(base::Error cause) {
  return base::Wrapf(std::move(cause), "failed to read feedback config: {}");
}

base::Expected<Dict> ask(Organization& org, const std::string& action, const Dict& data,
                         std::string_view failure) {
  Dict reply;
  if (auto sent = org.ExtensionRequest(Into(reply), kExtension, action, data, false); !sent) {
    // The numbered places put the failure first and the cause's text after it, though the cause is
    // argument 0.
    return base::Wrapf(std::move(sent).error(), "{1}: {0}", failure);
  }
  return reply;
}

}  // namespace

// The type needs its namespace here because the member function of the same name hides it inside
// Organization.
halvora::Feedback Organization::Feedback() { return halvora::Feedback(*this); }

base::Expected<Dict> Feedback::RequestApproval(const std::string& channel,
                                               const std::string& questionText,
                                               const std::string& feedbackDestination,
                                               const RequestApprovalOptions& o) {
  Dict data = question(channel, questionText, feedbackDestination);
  putCommon(data, o.CaseID, o.PlaybookName, o.TimeoutSeconds, o.TimeoutContent);
  putMap(data, "approved_content", o.ApprovedContent);
  putMap(data, "denied_content", o.DeniedContent);
  putText(data, "timeout_choice", o.TimeoutChoice);
  return ask(org_, "request_simple_approval", data, "failed to request approval");
}

base::Expected<Dict> Feedback::RequestAcknowledgement(const std::string& channel,
                                                      const std::string& questionText,
                                                      const std::string& feedbackDestination,
                                                      const RequestAcknowledgementOptions& o) {
  Dict data = question(channel, questionText, feedbackDestination);
  putCommon(data, o.CaseID, o.PlaybookName, o.TimeoutSeconds, o.TimeoutContent);
  putMap(data, "acknowledged_content", o.AcknowledgedContent);
  return ask(org_, "request_acknowledgement", data, "failed to request acknowledgement");
}

base::Expected<Dict> Feedback::RequestQuestion(const std::string& channel,
                                               const std::string& questionText,
                                               const std::string& feedbackDestination,
                                               const RequestQuestionOptions& o) {
  Dict data = question(channel, questionText, feedbackDestination);
  putCommon(data, o.CaseID, o.PlaybookName, o.TimeoutSeconds, o.TimeoutContent);
  return ask(org_, "request_question", data, "failed to request question");
}

base::Expected<HiveData> Feedback::getConfig() {
  return BorrowedHiveClient(org_).Get(configArgs(org_));
}

// Only the metadata a person sets goes back, with the entity tag as read: the write fails
// rather than overwrite a record that changed since.
base::Expected<HiveResp> Feedback::setConfig(const HiveData& record) {
  HiveArgs args = configArgs(org_);
  args.Data = record.Data;
  args.Enabled = record.UsrMtd.Enabled;
  args.Expiry = record.UsrMtd.Expiry;
  args.Tags = record.UsrMtd.Tags;
  args.Comment = record.UsrMtd.Comment;
  args.ETag = record.SysMtd.Etag;
  return BorrowedHiveClient(org_).Add(args);
}

base::Expected<std::vector<FeedbackChannel>> Feedback::ListChannels() {
  auto record = getConfig();
  if (!record) return readFailed(std::move(record).error());
  return channelsFromData(record->Data);
}

base::Expected<HiveResp> Feedback::AddChannel(const std::string& name,
                                              const std::string& channelType,
                                              const std::string& outputName) {
  auto record = getConfig();
  if (!record) return readFailed(std::move(record).error());
  // Names are checked before anything is written. An entry without a text name reads as "", so
  // adding an empty name fails when such an entry exists.
  for (const FeedbackChannel& c : channelsFromData(record->Data)) {
    if (c.Name == name) return base::Errorf("channel {:?} already exists", name);
  }
  base::Object entry{{"name", name}, {"channel_type", channelType}};
  if (!outputName.empty()) entry["output_name"] = outputName;
  const base::Array* existing = channelList(record->Data);
  // Copies the raw array, not the parsed channels, so entries and members this code does not know
  // survive the rewrite. The copy must come before "channels" is replaced, since existing points
  // into it.
  base::Array channels = existing != nullptr ? *existing : base::Array();
  channels.emplace_back(std::move(entry));
  record->Data["channels"] = std::move(channels);
  return setConfig(*record);
}

base::Expected<HiveResp> Feedback::RemoveChannel(const std::string& name) {
  auto record = getConfig();
  if (!record) return readFailed(std::move(record).error());
  base::Array kept;
  bool removed = false;
  if (const base::Array* list = channelList(record->Data)) {
    for (const base::Value& v : *list) {
      // Every entry with the name goes, duplicates too; entries that are not objects are kept.
      if (v.is_object() && textOf(v.get_object(), "name") == name) {
        removed = true;
      } else {
        kept.push_back(v);
      }
    }
  }
  // When nothing matched, the call ends here without a write.
  if (!removed) return base::Errorf("channel {:?} not found", name);
  // Removing the last channel stores [] and keeps the key.
  record->Data["channels"] = std::move(kept);
  return setConfig(*record);
}

}  // namespace halvora
