/*
 * Converts output settings between the record in memory, the platform's JSON and YAML documents,
 * and makes the calls that list, add and delete outputs. One field table ties members to keys, and
 * the JSON form, the YAML form, the add request and the comparison rest on it. Answers are read
 * through a wrapper that drops empty texts and takes the type from "for"; YAML goes through a map
 * whose empty values are filled in before it is read as JSON. The table and the custom forms must
 * stay ahead of the code that converts these records.
 */
#include "lib/halvora/output.h"

#include "base/strings.h"
#include "lib/halvora/dict.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {

// One output as the platform lists or returns it: the settings, with the type under "for".
struct outputResponse {
  // Read from the same JSON object that holds "for", not from a nested one. A "type" read into it
  // is replaced by For in fromResponse.
  OutputConfig Config;
  std::string For;
};

namespace {

using O = OutputConfig;

// Declared ahead because the YAML form below calls it, while its body needs the field table and so
// comes after both.
base::Expected<void> readOutputYAML(const base::YAMLNode& in, OutputConfig& out,
                                    base::ReadContext& c);

}  // namespace
}  // namespace halvora

// OmitEmpty leaves out a member that is empty, zero or false, so a false flag and an unset one
// look the same once written. Quoted writes a flag or integer as text: SampleRate 5 becomes "5"
// and TLS true becomes "true". "module" and "type" have no OmitEmpty and are written even when
// empty. A new member needs an entry here, or it is neither sent, read nor compared.
template <>
constexpr auto base::kFields<halvora::OutputConfig> = [] {
  using O = halvora::OutputConfig;
  return base::Fields(
      base::Field("name", &O::Name).OmitEmpty(), base::Field("module", &O::Module),
      base::Field("type", &O::Type),
      base::Field("is_prefix_data", &O::PrefixData).OmitEmpty().Quoted(),
      base::Field("is_delete_on_failure", &O::DeleteOnFailure).OmitEmpty().Quoted(),
      base::Field("is_no_routing", &O::NoRouting).OmitEmpty().Quoted(),
      base::Field("is_no_sharding", &O::NoSharding).OmitEmpty().Quoted(),
      base::Field("is_json_list", &O::IsJsonList).OmitEmpty().Quoted(),
      base::Field("is_payload_as_string", &O::PayloadAsString).OmitEmpty().Quoted(),
      base::Field("inv_id", &O::InvestigationID).OmitEmpty(),
      base::Field("tag", &O::Tag).OmitEmpty(),
      base::Field("tag_black_list", &O::TagBlackList).OmitEmpty(),
      base::Field("cat", &O::Category).OmitEmpty(), base::Field("sid", &O::SensorID).OmitEmpty(),
      base::Field("is_flat", &O::Flat).OmitEmpty().Quoted(),
      base::Field("dir", &O::Directory).OmitEmpty(),
      base::Field("dest_host", &O::DestinationHost).OmitEmpty(),
      base::Field("slack_api_token", &O::SlackToken).OmitEmpty(),
      base::Field("slack_channel", &O::SlackChannel).OmitEmpty(),
      base::Field("bucket", &O::Bucket).OmitEmpty(),
      base::Field("username", &O::UserName).OmitEmpty(),
      base::Field("password", &O::Password).OmitEmpty(),
      base::Field("is_tls", &O::TLS).OmitEmpty().Quoted(),
      base::Field("is_strict_tls", &O::StrictTLS).OmitEmpty().Quoted(),
      base::Field("is_no_header", &O::NoHeader).OmitEmpty().Quoted(),
      base::Field("structured_data", &O::StructuredData).OmitEmpty(),
      base::Field("secret_key", &O::SecretKey).OmitEmpty(),
      base::Field("event_white_list", &O::EventWhiteList).OmitEmpty(),
      base::Field("event_black_list", &O::EventBlackList).OmitEmpty(),
      base::Field("sec_per_file", &O::SecondsPerFile).OmitEmpty().Quoted(),
      base::Field("sample_rate", &O::SampleRate).OmitEmpty().Quoted(),
      base::Field("dest_email", &O::DestinationEmail).OmitEmpty(),
      base::Field("cc_email", &O::CCEmail).OmitEmpty(),
      base::Field("bcc_email", &O::BCCEmail).OmitEmpty(),
      base::Field("from_email", &O::FromEmail).OmitEmpty(),
      base::Field("is_readable", &O::Readable).OmitEmpty().Quoted(),
      base::Field("subject", &O::Subject).OmitEmpty(),
      base::Field("template", &O::Template).OmitEmpty(),
      base::Field("is_starttls", &O::StartTLS).OmitEmpty().Quoted(),
      base::Field("is_authlogin", &O::AuthLogin).OmitEmpty().Quoted(),
      base::Field("is_indexing", &O::Indexing).OmitEmpty().Quoted(),
      base::Field("is_compression", &O::Compressing).OmitEmpty().Quoted(),
      base::Field("cat_black_list", &O::CategoryBlackList).OmitEmpty(),
      base::Field("cat_white_list", &O::CategoryWhiteList).OmitEmpty(),
      base::Field("rule_tag_white_list", &O::RuleTagWhiteList).OmitEmpty(),
      base::Field("rule_tag_black_list", &O::RuleTagBlackList).OmitEmpty(),
      base::Field("region_name", &O::RegionName).OmitEmpty(),
      base::Field("endpoint_url", &O::EndpointURL).OmitEmpty(),
      base::Field("is_force_path_style", &O::ForcePathStyle).OmitEmpty().Quoted(),
      base::Field("auth_header_name", &O::AuthHeaderName).OmitEmpty(),
      base::Field("auth_header_value", &O::AuthHeaderValue).OmitEmpty(),
      base::Field("routing_topic", &O::RoutingTopic).OmitEmpty(),
      base::Field("literal_topic", &O::LiteralTopic).OmitEmpty(),
      base::Field("topic", &O::Topic).OmitEmpty(), base::Field("project", &O::Project).OmitEmpty(),
      base::Field("dataset", &O::Dataset).OmitEmpty(), base::Field("table", &O::Table).OmitEmpty(),
      base::Field("humio_repo", &O::HumioRepo).OmitEmpty(),
      base::Field("humio_api_token", &O::HumioToken).OmitEmpty(),
      base::Field("custom_transform", &O::CustomTransform).OmitEmpty(),
      base::Field("key_id", &O::KeyID).OmitEmpty(),
      base::Field("attachment_text", &O::AttachmentText).OmitEmpty(),
      base::Field("message", &O::Message).OmitEmpty(), base::Field("color", &O::Color).OmitEmpty(),
      base::Field("cloud_id", &O::CloudID).OmitEmpty(), base::Field("index", &O::Index).OmitEmpty(),
      base::Field("addresses", &O::Addresses).OmitEmpty(),
      base::Field("api_key", &O::APIKey).OmitEmpty(),
      base::Field("is_create_action", &O::IsCreateAction).OmitEmpty().Quoted(),
      base::Field("is_compress_request", &O::IsCompressRequest).OmitEmpty().Quoted(),
      base::Field("schema", &O::Schema).OmitEmpty(),
      base::Field("blob_container", &O::BlobContainer).OmitEmpty(),
      base::Field("account_name", &O::AccountName).OmitEmpty(),
      base::Field("connection_string", &O::ConnectionString).OmitEmpty(),
      base::Field("bot_token", &O::BotToken).OmitEmpty(),
      base::Field("chat_id", &O::ChatID).OmitEmpty(),
      base::Field("parse_mode", &O::ParseMode).OmitEmpty(),
      base::Field("webhook_url", &O::WebhookURL).OmitEmpty());
}();

template <>
struct base::RecordForms<halvora::OutputConfig> {
  // The JSON form, texts and all, handed to the YAML writer as a map, so with sorted keys.
  static base::Value WriteYAML(const halvora::OutputConfig& o, const base::WriteOptions& w) {
    // Only the format changes; the caller's other write options are kept in the copy.
    base::WriteOptions json = w;
    json.Fmt = base::Format::kJSON;
    return base::SortedKeys(base::WritePlain(o, json));
  }
  // Forwards to the function declared at the top, so the handling of blank values stays with the
  // rest of the reading code.
  static base::Expected<void> ReadYAML(const base::YAMLNode& in, halvora::OutputConfig& o,
                                       base::ReadContext& c) {
    return halvora::readOutputYAML(in, o, c);
  }
};

// Defined here because the field table is visible only in this file; other files use the
// declaration in the header. It must follow the specializations above, which C++ requires to be
// declared before their first use.
const base::TypeInfo base::RecordType<halvora::OutputConfig>::kInfo =
    base::RecordTypeOf<halvora::OutputConfig>();

// Inline with an empty key spreads the settings over the outer object, so {"bucket": "b", "for":
// "s3"} fills Config.Bucket and For together.
template <>
constexpr auto base::kFields<halvora::outputResponse> =
    base::Fields(base::Field("", &halvora::outputResponse::Config).Inline(),
                 base::Field("for", &halvora::outputResponse::For));

// The platform sends unset settings as empty texts, which would not read as booleans.
template <>
struct base::RecordForms<halvora::outputResponse> {
  // Copies the object without its empty texts and reads the copy, so each dropped setting keeps
  // its default. With {"is_flat": "", "bucket": "b"} only "bucket" is read and Flat stays false.
  // Only an exactly empty text is dropped; a blank one is passed on.
  static base::Expected<void> ReadJSON(const base::Value& in, halvora::outputResponse& r,
                                       base::ReadContext& c) {
    // There are no members to filter in anything but an object, so the plain reader decides what
    // to make of it.
    if (!in.is_object()) return base::ReadPlain(in, r, c);
    base::Object set;
    for (const auto& m : in.get_object()) {
      if (!(m.value().is_string() && m.value().get_string().empty()))
        set.emplace(m.key(), m.value());
    }
    return base::ReadPlain(base::Value(std::move(set)), r, c);
  }
};

namespace halvora {
namespace {

// A document's output may leave an integer or a flag as an empty or blank text; those read as
// 0 and false. A "for" key names the type when "type" does not.
base::Expected<void> readOutputYAML(const base::YAMLNode& in, OutputConfig& out,
                                    base::ReadContext& c) {
  // A node that gives no map counts as an empty one, and the output then takes its default values.
  std::optional<Dict> read;
  TRY(DictFromYAMLNode(in, read));
  Dict m = read ? std::move(*read) : Dict();
  // The table reads these integers from text, so an empty text is replaced by "0" first; a missing
  // key needs nothing, as the member is already 0.
  for (const char* key : {"sec_per_file", "sample_rate"}) {
    base::Value* v = m.if_contains(key);
    if (v != nullptr && v->is_string() && v->get_string().empty()) *v = "0";
  }
  // Flags are found by their "is_" prefix, so a new flag under another prefix would miss this
  // step. A value of "  " becomes "false", while "true" and values that are not texts stay as they
  // are.
  for (auto& member : m) {
    if (member.key().starts_with("is_") && member.value().is_string() &&
        base::TrimSpace(member.value().get_string()).empty()) {
      member.value() = "false";
    }
  }
  // Reading into a new record leaves the caller's untouched on failure, and on success lets no
  // earlier setting survive for a key the document omits.
  OutputConfig fresh;
  // The values now sit in a JSON map, so they are read with a JSON context; a failure is handed to
  // the YAML caller's context as text.
  base::ReadContext json(base::Format::kJSON);
  if (auto r = base::ReadPlain(m.ToValue(), fresh, json); !r) {
    return c.Fail(r.error().Text());
  }
  // "type" wins when both keys are present. A "for" that is not a text is ignored, and the type
  // then stays empty.
  if (fresh.Type.empty()) {
    if (const base::Value* f = m.if_contains("for"); f != nullptr && f->is_string()) {
      fresh.Type = std::string(f->get_string());
    }
  }
  out = std::move(fresh);
  return {};
}

// The type is taken from "for" unconditionally, even when that is empty. Takes the response by
// value so that the settings can be moved out; a member of a parameter is not moved implicitly on
// return.
OutputConfig fromResponse(outputResponse r) {
  r.Config.Type = std::move(r.For);
  return std::move(r.Config);
}

}  // namespace

// Compares the written forms, so a member counts only if the field table lists it.
bool OutputConfig::Equals(const OutputConfig& other) const {
  return base::ToJSON(*this) == base::ToJSON(other);
}

// Leaves the decoding to the caller's target, so the same request can fill typed records, as
// Outputs does, or another shape.
base::Expected<void> Organization::OutputsGeneric(ResponseTarget target) {
  return RestCall("GET", {"outputs", GetOID()})
      .Timeout(std::chrono::seconds(10))
      .Send(client(), std::move(target));
}

// The answer is nested: organization ID, then output name, then settings. An answer without this
// organization is reported as not found, whereas an organization present with no outputs gives an
// empty map.
base::Expected<std::map<std::string, OutputConfig>> Organization::Outputs() {
  std::map<std::string, std::map<std::string, outputResponse>> byOrg;
  TRY(OutputsGeneric(Into(byOrg)));
  const auto it = byOrg.find(GetOID());
  if (it == byOrg.end()) return base::Error(ErrResourceNotFound);
  std::map<std::string, OutputConfig> outputs;
  for (auto& [name, r] : it->second) outputs.emplace(name, fromResponse(std::move(r)));
  return outputs;
}

// Sends the output as form fields and returns the record the platform answers with, not the one
// passed in.
base::Expected<OutputConfig> Organization::OutputAdd(const OutputConfig& output) {
  URLValues form;
  // Kept in a variable because the loop refers into it; a temporary here could be destroyed before
  // the loop ran.
  const base::Value v = base::ToValue(output);
  for (const auto& m : v.get_object()) {
    // Texts go in bare, since writing them as JSON would add quotes: a Bucket of b is sent as b,
    // not "b". Flags and integers are already texts through Quoted. Members left out as empty are
    // absent from the form.
    form[m.key()] = {m.value().is_string() ? std::string(m.value().get_string())
                                           : base::WriteJSON(m.value())};
  }
  TRY_ASSIGN(outputResponse r, RestCall("POST", {"outputs", GetOID()})
                                   .Timeout(std::chrono::seconds(10))
                                   .Form(std::move(form))
                                   .Get<outputResponse>(client()));
  return fromResponse(std::move(r));
}

// The name travels as a form field, unlike the organization ID, which is part of the path.
base::Expected<Dict> Organization::OutputDel(const std::string& name) {
  return RestCall("DELETE", {"outputs", GetOID()})
      .Timeout(std::chrono::seconds(10))
      .Form("name", name)
      .Get<Dict>(client());
}

}  // namespace halvora
