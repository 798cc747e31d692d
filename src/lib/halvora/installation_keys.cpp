/*
 * Reads, compares, creates and deletes installation keys. The same record has two input forms: a
 * platform reply in JSON passes through readPlatformKey, which checks and converts field by field,
 * while YAML is read by the field table. The Organization methods send the REST calls, and those
 * that fetch keys rely on that JSON reader for the conversion. Inside those methods the record
 * type is written halvora::InstallationKey, because the method Organization::InstallationKey hides
 * the plain name.
 */
#include "lib/halvora/installation_keys.h"

#include <algorithm>

#include "base/strings.h"
#include "base/timefmt.h"
#include "base/value_text.h"
#include "lib/halvora/dict.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {
namespace {

// A missing key, a null and a non-text value all give the same error; an empty text passes.
base::Expected<std::string> textField(const Dict& d, std::string_view key) {
  const base::Value* v = d.if_contains(key);
  if (v == nullptr || !v->is_string()) return base::Errorf("invalid field {}", key);
  return std::string(v->get_string());
}

// The platform's reply form. Every key but the CA flag is required; the fields read before a
// failing one stay set.
base::Expected<void> readPlatformKey(const base::Value& in, InstallationKey& k,
                                     base::ReadContext& c) {
  // Null is let through as an empty object, so it fails below as an invalid "desc" and not as a
  // type mismatch.
  if (!in.is_object() && !in.is_null()) return c.TypeMismatch("object", base::ValueTypeName(in));
  // Read as any map from the platform is, so a whole number of seconds in "created" is unsigned.
  base::Object cleaned;
  if (in.is_object()) TRY(base::ReadCleanObject(in, cleaned, c));
  const Dict d(std::move(cleaned));
  TRY_ASSIGN(k.Description, textField(d, "desc"));
  TRY_ASSIGN(k.ID, textField(d, "iid"));
  TRY_ASSIGN(k.Key, textField(d, "key"));
  TRY_ASSIGN(k.JsonKey, textField(d, "json_key"));
  TRY_ASSIGN(const std::string tags, textField(d, "tags"));
  // "a, ,b" splits into "a", " " and "b"; trimming empties the middle piece and it is skipped,
  // leaving [a, b].
  for (std::string_view piece : base::Split(tags, ",")) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) k.Tags.emplace_back(piece);
  }
  const base::Value* created = d.if_contains("created");
  if (created != nullptr && created->is_string()) {
    TRY_ASSIGN(const base::SysTime t, base::ParseSpacedUTC(created->get_string()));
    const int64_t secs =
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // A date before 1970 gives negative seconds; cast directly, -1 would become
    // 18446744073709551615, so such dates are stored as 0.
    k.CreatedAt = secs < 0 ? 0 : static_cast<uint64_t>(secs);
  } else if (created != nullptr && created->is_uint64()) {
    k.CreatedAt = created->get_uint64();
  } else {
    // Takes the place of a missing key, so that the error can name a value and its type in either
    // case.
    const base::Value none;
    const base::Value& v = created != nullptr ? *created : none;
    return base::Errorf("invalid field created: {} ({})", base::ValueLiteral(v),
                        base::ValueTypeName(v));
  }
  // An absent or non-boolean flag is no error and leaves UsePublicCA as it was.
  if (const base::Value* ca = d.if_contains("use_public_root_ca"); ca && ca->is_bool()) {
    k.UsePublicCA = ca->get_bool();
  }
  return {};
}

}  // namespace
}  // namespace halvora

template <>
constexpr auto base::kFields<halvora::InstallationKey> = base::Fields(
    base::Field("created", &halvora::InstallationKey::CreatedAt).OmitEmpty(),
    base::Field("desc", &halvora::InstallationKey::Description).OmitEmpty(),
    base::Field("iid", &halvora::InstallationKey::ID).OmitEmpty(),
    base::Field("key", &halvora::InstallationKey::Key).OmitEmpty(),
    base::Field("json_key", &halvora::InstallationKey::JsonKey).OmitEmpty(),
    base::Field("tags", &halvora::InstallationKey::Tags).OmitEmpty(),
    base::Field("use_public_root_ca", &halvora::InstallationKey::UsePublicCA).OmitEmpty());

// JSON comes from the platform; YAML is a document's own form and reads by the table.
template <>
struct base::RecordForms<halvora::InstallationKey> {
  static base::Expected<void> ReadJSON(const base::Value& in, halvora::InstallationKey& k,
                                       base::ReadContext& c) {
    return halvora::readPlatformKey(in, k, c);
  }
};

const base::TypeInfo base::RecordType<halvora::InstallationKey>::kInfo =
    base::RecordTypeOf<halvora::InstallationKey>();

namespace halvora {

// Sorted copies, so that [a, a] is not taken for [a, b].
bool InstallationKey::EqualsContent(const InstallationKey& other) const {
  if (Description != other.Description || UsePublicCA != other.UsePublicCA) return false;
  std::vector<std::string> mine = Tags;
  std::vector<std::string> theirs = other.Tags;
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  return mine == theirs;
}

base::Expected<std::vector<InstallationKey>> Organization::InstallationKeys() {
  using ByID = std::map<std::string, halvora::InstallationKey>;
  // The reply holds the keys under the organization's ID, as a map from key ID to key. std::map
  // iterates in sorted order, so the list comes back ordered by ID.
  TRY_ASSIGN(const ByID byID,
             RestCall("GET", {"installationkeys", GetOID()}).Unwrap(GetOID()).Get<ByID>(client()));
  std::vector<halvora::InstallationKey> keys;
  keys.reserve(byID.size());
  for (const auto& [iid, key] : byID) keys.push_back(key);
  return keys;
}

base::Expected<InstallationKey> Organization::InstallationKey(const std::string& iid) {
  return RestCall("GET", {"installationkeys", GetOID(), iid})
      .Get<halvora::InstallationKey>(client());
}

base::Expected<std::string> Organization::AddInstallationKey(const halvora::InstallationKey& k) {
  RestCall call("POST", {"installationkeys", GetOID()});
  // Form is called once per tag, rather than with the one comma-separated text in which the
  // platform gives tags back.
  for (const std::string& tag : k.Tags) call.Form("tags", tag);
  call.Form("desc", k.Description).Form("use_public_root_ca", k.UsePublicCA ? "true" : "false");
  if (!k.ID.empty()) call.Form("iid", k.ID);
  TRY_ASSIGN(const Dict answer, call.Get<Dict>(client()));
  // Without a text "iid" in the answer the result is an empty string and not an error, so callers
  // have to check for it.
  const base::Value* iid = answer.if_contains("iid");
  return iid != nullptr && iid->is_string() ? std::string(iid->get_string()) : std::string();
}

base::Expected<void> Organization::DelInstallationKey(const std::string& iid) {
  return RestCall("DELETE", {"installationkeys", GetOID()}).Form("iid", iid).Send(client());
}

}  // namespace halvora
