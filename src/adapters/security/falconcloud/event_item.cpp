/*
 * Turns one JSON item of the event stream into an EventItem with checked metadata, a typed event
 * and the untouched original. DecodeItem reads the metadata first and then walks kKeys, handing
 * each event member that is present to member(), which converts it by the Kind in its row. Lists
 * of objects are built from small Reader functions through listOf and objectOf. The two halves
 * fail differently: bad metadata rejects the whole item, while a bad event member is noted in
 * Dropped and the rest is still decoded. Payload then puts the three parts together for output.
 */
#include "adapters/security/falconcloud/event_item.h"

#include <charconv>
#include <utility>

#include "base/value_text.h"

namespace falconstream {
namespace {

// Names a conversion rule rather than a JSON type: kNumber passes the number on as it came, kFloat
// turns it into a double, and kIntOrString and kTextOrNumber accept two forms and give one. A new
// value needs its own case in member().
enum class Kind {
  kText,
  kUnsigned,
  kBool,
  kFloat,
  kNumber,
  kIntOrString,
  kTextOrNumber,
  kAttributes,
  kTexts,
  kFlags,
  kDocuments,
  kNetwork,
  kAuditValues
};

struct Key {
  const char* Name;
  Kind K;
};

// An event member without a row here does not reach Event and survives only in Raw. Names are
// matched exactly, including case, which is why the endings of ParentImageFileName and
// GrandparentImageFilename must stay different.
constexpr Key kKeys[] = {
    {"OperationName", Kind::kText},
    {"ServiceName", Kind::kText},
    {"UTCTimestamp", Kind::kUnsigned},
    {"UserId", Kind::kText},
    {"UserIp", Kind::kText},
    {"Success", Kind::kBool},
    {"ComputerName", Kind::kText},
    {"DetectDescription", Kind::kText},
    {"Description", Kind::kText},
    {"DetectId", Kind::kText},
    {"CompositeId", Kind::kText},
    {"FalconHostLink", Kind::kText},
    {"IOARuleInstanceId", Kind::kText},
    {"IOARuleInstanceVersion", Kind::kNumber},
    {"IOARuleName", Kind::kText},
    {"IOARuleGroupName", Kind::kText},
    {"FileName", Kind::kText},
    {"FilePath", Kind::kText},
    {"ProcessStartTime", Kind::kNumber},
    {"ProcessEndTime", Kind::kNumber},
    {"ProcessId", Kind::kIntOrString},
    {"UserName", Kind::kText},
    {"DetectName", Kind::kText},
    {"Name", Kind::kText},
    {"CommandLine", Kind::kText},
    {"MD5String", Kind::kText},
    {"SHA1String", Kind::kText},
    {"SHA256String", Kind::kText},
    {"MachineDomain", Kind::kText},
    {"SensorId", Kind::kText},
    {"LocalIP", Kind::kText},
    {"MACAddress", Kind::kText},
    {"Objective", Kind::kText},
    {"PatternDispositionDescription", Kind::kText},
    {"PatternDispositionValue", Kind::kNumber},
    {"PatternDispositionFlags", Kind::kFlags},
    {"DocumentsAccessed", Kind::kDocuments},
    {"Commands", Kind::kTexts},
    {"ParentProcessId", Kind::kIntOrString},
    {"ParentCommandLine", Kind::kText},
    {"ParentImageFileName", Kind::kText},
    {"GrandparentCommandLine", Kind::kText},
    {"GrandparentImageFilename", Kind::kText},
    {"NetworkAccesses", Kind::kNetwork},
    {"Severity", Kind::kFloat},
    {"SeverityName", Kind::kText},
    {"Tactic", Kind::kText},
    {"Technique", Kind::kText},
    {"AuditKeyValues", Kind::kAuditValues},
    {"Attributes", Kind::kAttributes},
    {"IncidentType", Kind::kTextOrNumber},
    {"IncidentStartTime", Kind::kNumber},
    {"IncidentEndTime", Kind::kNumber},
    {"IncidentId", Kind::kText},
    {"State", Kind::kText},
    {"FineScore", Kind::kFloat},
    {"LateralMovement", Kind::kNumber},
    {"SessionId", Kind::kText},
    {"HostnameField", Kind::kText},
    {"StartTimestamp", Kind::kNumber},
    {"EndTimestamp", Kind::kNumber},
};

// Each of these is written to the decoded flags, as false when the input lacks it; a flag outside
// the list is left out without an error.
constexpr const char* kFlagNames[] = {"Indicator",
                                      "Detect",
                                      "InddetMask",
                                      "SensorOnly",
                                      "Rooting",
                                      "KillProcess",
                                      "KillSubProcess",
                                      "QuarantineMachine",
                                      "QuarantineFile",
                                      "PolicyDisabled",
                                      "KillParent",
                                      "OperationBlocked",
                                      "ProcessBlocked",
                                      "RegistryOperationBlocked",
                                      "CriticalProcessDisabled",
                                      "BootupSafeguardEnabled",
                                      "FsOperationBlocked"};

base::Error wrongKind(const base::Value& v, std::string_view key, std::string_view want) {
  return base::Error("cannot decode " + std::string(base::KindName(v)) + " into field " +
                     std::string(key) + " of type " + std::string(want));
}

// A parsed integer may be held as signed or unsigned, so both are accepted when not negative: 5
// passes in either form. -1 is refused instead of wrapping to a huge value, and a double such as
// 5.0 is refused too.
base::Expected<uint64_t> unsignedOf(const base::Value& v, std::string_view key) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return wrongKind(v, key, "uint64");
}

base::Expected<std::string> textOf(const base::Value& v, std::string_view key) {
  if (v.is_string()) return std::string(v.get_string());
  return wrongKind(v, key, "string");
}

base::Expected<int64_t> intOf(const base::Value& v, std::string_view key) {
  if (v.is_int64()) return v.get_int64();
  // Values up to 9223372036854775807 fit; anything larger is refused, as the cast would make it
  // negative.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return wrongKind(v, key, "int64");
}

// Decodes the members of one object by a list of (key, reader) pairs; every key is written.
template <class Members>
base::Expected<base::Value> objectOf(const base::Value& v, std::string_view key, Members members) {
  if (!v.is_object()) return wrongKind(v, key, "object");
  base::Object out;
  for (auto& [name, read] : members) {
    const base::Value* m = v.get_object().if_contains(name);
    // An absent member and a null one both reach the reader as null, so the reader alone decides
    // the default: an empty text, 0, or null. Members that are not in the list are left out of the
    // result.
    TRY_ASSIGN(base::Value got, read(m && !m->is_null() ? *m : base::Value(), name));
    out[name] = std::move(got);
  }
  return base::Value(std::move(out));
}

// Keeps the order of the elements. One that cannot be read fails the whole list, so a single bad
// entry puts the entire field into Dropped rather than shortening it.
template <class Read>
base::Expected<base::Value> listOf(const base::Value& v, std::string_view key, Read read) {
  if (!v.is_array()) return wrongKind(v, key, "list");
  base::Array out;
  for (const base::Value& e : v.get_array()) {
    TRY_ASSIGN(base::Value got, read(e));
    out.push_back(std::move(got));
  }
  return base::Value(std::move(out));
}

using Reader = std::function<base::Expected<base::Value>(const base::Value&, std::string_view)>;

// Null becomes an empty string here, while textOf by itself refuses it. This is what fills in
// missing texts inside list entries.
Reader text() {
  return [](const base::Value& v, std::string_view k) -> base::Expected<base::Value> {
    if (v.is_null()) return base::Value("");
    TRY_ASSIGN(std::string s, textOf(v, k));
    return base::Value(s);
  };
}
Reader unsignedNumber() {
  return [](const base::Value& v, std::string_view k) -> base::Expected<base::Value> {
    if (v.is_null()) return base::Value(uint64_t{0});
    TRY_ASSIGN(uint64_t n, unsignedOf(v, k));
    return base::Value(n);
  };
}
// Keeps null as null, so a missing value can be told from a real 0; integer() below merges the
// two.
Reader integerOrNull() {
  return [](const base::Value& v, std::string_view k) -> base::Expected<base::Value> {
    if (v.is_null()) return base::Value(nullptr);
    TRY_ASSIGN(int64_t n, intOf(v, k));
    return base::Value(n);
  };
}
Reader integer() {
  return [](const base::Value& v, std::string_view k) -> base::Expected<base::Value> {
    if (v.is_null()) return base::Value(int64_t{0});
    TRY_ASSIGN(int64_t n, intOf(v, k));
    return base::Value(n);
  };
}

// DecodeItem skips null members before calling this, so v is not null here, and the null defaults
// of the readers matter only for values nested in lists.
base::Expected<base::Value> member(const base::Value& v, const Key& key) {
  const std::string_view k = key.Name;
  switch (key.K) {
    case Kind::kText:
      return text()(v, k);
    case Kind::kUnsigned:
      return unsignedNumber()(v, k);
    case Kind::kBool:
      // No conversion is tried: the string "true" or the number 1 is an error.
      if (!v.is_bool()) return wrongKind(v, k, "bool");
      return v;
    case Kind::kFloat:
      if (!v.is_number()) return wrongKind(v, k, "float64");
      return base::Value(v.to_number<double>());
    case Kind::kNumber:
      if (!v.is_number()) return wrongKind(v, k, "number");
      return v;
    // The result is always a uint64_t. "123" and 123 both give 123, and an empty string gives 0.
    // "0x1F" stops at the x, "-1" has a sign that unsigned parsing does not take, and
    // 18446744073709551616 overflows, so all three fall through to the error below, as do negative
    // and fractional numbers.
    case Kind::kIntOrString: {
      if (v.is_string()) {
        const std::string_view s = v.get_string();
        uint64_t n = 0;
        if (s.empty()) return base::Value(n);
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && end == s.data() + s.size()) return base::Value(n);
      } else if (v.is_number()) {
        if (base::Expected<uint64_t> n = unsignedOf(v, k)) return base::Value(*n);
      }
      return base::Error("Not implemented: Cannot parse: " + base::PlainText(v) + " (type " +
                         base::ValueTypeName(v) + ") to IntOrString");
    }
    case Kind::kTextOrNumber:
      if (v.is_string()) return v;
      if (v.is_int64() || v.is_uint64()) return base::Value(base::WriteJSON(v));
      if (v.is_double()) return base::Value(base::PlainText(v));
      return base::Error("Cannot parse: " + base::PlainText(v) + " (type " +
                         base::ValueTypeName(v) + ") to String");
    case Kind::kAttributes: {
      if (!v.is_object()) {
        return base::Wrap(wrongKind(v, k, "map[string]string"),
                          "decode Attributes: " + wrongKind(v, k, "map[string]string").Text());
      }
      base::Object out;
      for (const auto& m : v.get_object()) {
        // The result holds strings only: 5 becomes "5", true becomes "true", and a nested object
        // becomes its JSON text.
        out[m.key()] = m.value().is_string() ? m.value() : base::Value(base::WriteJSON(m.value()));
      }
      return base::Value(std::move(out));
    }
    case Kind::kTexts:
      return listOf(v, k, [&](const base::Value& e) { return text()(e, k); });
    case Kind::kFlags: {
      if (!v.is_object()) return wrongKind(v, k, "object");
      base::Object out;
      for (const char* f : kFlagNames) {
        const base::Value* b = v.get_object().if_contains(f);
        // Null counts as absent and so as false. Any other value that is no bool fails the whole
        // set of flags, and the error names the flag rather than the field.
        if (b && !b->is_null() && !b->is_bool()) return wrongKind(*b, f, "bool");
        out[f] = b && b->is_bool() && b->get_bool();
      }
      return base::Value(std::move(out));
    }
    case Kind::kDocuments:
      return listOf(v, k, [](const base::Value& e) {
        return objectOf(
            e, "DocumentsAccessed",
            std::vector<std::pair<const char*, Reader>>{
                {"Timestamp", unsignedNumber()}, {"Filename", text()}, {"FilePath", text()}});
      });
    case Kind::kNetwork:
      return listOf(v, k, [](const base::Value& e) {
        // A missing port stays null and so differs from port 0, while a missing
        // ConnectionDirection becomes 0.
        return objectOf(
            e, "NetworkAccesses",
            std::vector<std::pair<const char*, Reader>>{{"ConnectionDirection", integer()},
                                                        {"LocalAddress", text()},
                                                        {"LocalPort", integerOrNull()},
                                                        {"Protocol", text()},
                                                        {"RemoteAddress", text()},
                                                        {"RemotePort", integerOrNull()}});
      });
    case Kind::kAuditValues:
      return listOf(v, k, [](const base::Value& e) {
        return objectOf(
            e, "AuditKeyValues",
            std::vector<std::pair<const char*, Reader>>{{"Key", text()}, {"ValueString", text()}});
      });
  }
  // Every Kind above returns from its own case, so this is reached only by a value that has none.
  return wrongKind(v, k, "?");
}

base::Expected<base::Object> metadataOf(const base::Value* v, uint64_t& created) {
  // The defaults also serve as the schema: the type of each one chooses how its member is read
  // below. The zeros must be uint64_t, because get_uint64 is called on eventCreationTime even when
  // the input did not supply it.
  base::Object out{{"customerIDString", ""},
                   {"offset", uint64_t{0}},
                   {"version", ""},
                   {"eventType", ""},
                   {"eventCreationTime", uint64_t{0}}};
  // Missing metadata is not an error: the item gets the defaults, and created keeps the value it
  // had.
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return wrongKind(*v, "metadata", "object");
  // Only the five keys in out are looked up, and other metadata stays in Raw. A null member keeps
  // its default, but one of the wrong type fails the call, and with it the item.
  for (auto& m : out) {
    const base::Value* got = v->get_object().if_contains(m.key());
    if (!got || got->is_null()) continue;
    if (m.value().is_string()) {
      TRY_ASSIGN(std::string s, textOf(*got, m.key()));
      m.value() = s;
    } else {
      TRY_ASSIGN(uint64_t n, unsignedOf(*got, m.key()));
      m.value() = n;
    }
  }
  created = out["eventCreationTime"].get_uint64();
  return out;
}

}  // namespace

// Copies the three parts, so the item can still be used afterwards. Raw appears under the name
// RawMessage.
base::Object EventItem::Payload() const {
  return base::Object{{"event", Event}, {"metadata", Metadata}, {"RawMessage", Raw}};
}

base::Expected<EventItem> DecodeItem(base::Value raw) {
  if (!raw.is_object()) return wrongKind(raw, "item", "object");
  EventItem item;
  TRY_ASSIGN(item.Metadata,
             metadataOf(raw.get_object().if_contains("metadata"), item.EventCreationTime));
  if (const base::Value* ev = raw.get_object().if_contains("event"); ev && !ev->is_null()) {
    if (!ev->is_object()) return wrongKind(*ev, "event", "object");
    for (const Key& key : kKeys) {
      const base::Value* v = ev->get_object().if_contains(key.Name);
      // A null member is treated as absent: it shows up neither in Event nor in Dropped.
      if (!v || v->is_null()) continue;
      base::Expected<base::Value> got = member(*v, key);
      if (!got) {
        // The error names the field, so the loss can be reported while the other members go on
        // being decoded. The original value is still in Raw.
        item.Dropped.push_back(got.error());
        continue;
      }
      // Empty attributes are left out, as absent ones are.
      if (key.K == Kind::kAttributes && got->get_object().empty()) continue;
      item.Event[key.Name] = std::move(*got);
    }
  }
  // Must stay last: ev and the values read in the loop point into raw, and moving it earlier would
  // leave them reading a moved-from value.
  item.Raw = std::move(raw);
  return item;
}

}  // namespace falconstream
