/*
 * Keeps one settings record per adapter type beside the other configuration members, and reads and
 * writes the whole as one flat document. Each record sits at the same index as its type in
 * AdapterTypes(), and lookup, copying and the codec all depend on that. The two readers and the
 * writer share one table of keys and member addresses, built afresh for each call.
 */
#include "host/config.h"

#include <algorithm>

#include "base/strings.h"
#include "base/yaml.h"

namespace host {

GeneralConfigs::GeneralConfigs() {
  for (const AdapterType& t : AdapterTypes()) Adapters.push_back(t.Make());
}

GeneralConfigs::GeneralConfigs(const GeneralConfigs& other) : Healthcheck(other.Healthcheck) {
  for (const auto& a : other.Adapters) Adapters.push_back(a->Clone());
}

GeneralConfigs& GeneralConfigs::operator=(const GeneralConfigs& other) {
  // Builds the copy first and then moves it in, so if cloning a record throws, the target keeps
  // its old records.
  if (this != &other) *this = GeneralConfigs(other);
  return *this;
}

AdapterConfig* GeneralConfigs::Member(std::string_view key) {
  const auto& types = AdapterTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    // The position in the type list picks the record, so dropping or reordering entries of
    // Adapters would return another type's settings.
    if (types[i].Key == key) return Adapters[i].get();
  }
  return nullptr;
}

const AdapterConfig* GeneralConfigs::Member(std::string_view key) const {
  return const_cast<GeneralConfigs*>(this)->Member(key);
}

const AdapterType* FindAdapterType(std::string_view key) {
  for (const AdapterType& t : AdapterTypes()) {
    if (t.Key == key) return &t;
  }
  return nullptr;
}

}  // namespace host

namespace base {
namespace {

// The configuration's top-level keys in document order, with where each one is read into.
struct TopField {
  std::string_view Key;
  const TypeInfo* Type;
  void* Member;
};

// The entries point into c, so the table is good only while c lives and keeps the same records.
std::vector<TopField> topFields(host::Configuration& c) {
  std::vector<TopField> f;
  f.push_back({"healthcheck", &TypeOf<int64_t>(), &c.General.Healthcheck});
  const auto& types = host::AdapterTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    f.push_back({types[i].Key, types[i].Record, c.General.Adapters[i]->Record()});
  }
  f.push_back({"sensor_type", &TypeOf<std::string>(), &c.SensorType});
  f.push_back({"cloud", &TypeOf<host::CloudConfig>(), &c.Cloud});
  return f;
}

// An exact match first, else one that differs only in letter case.
const TopField* match(const std::vector<TopField>& fields, std::string_view key, bool allowFold) {
  for (const TopField& f : fields) {
    if (f.Key == key) return &f;
  }
  if (!allowFold) return nullptr;
  // Reached for JSON only: "Cloud" fails the exact pass and then finds "cloud", while the YAML
  // reader skips such a key.
  for (const TopField& f : fields) {
    if (EqualFold(f.Key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

Value Codec<host::Configuration>::Write(const host::Configuration& c, const WriteOptions& o) {
  Object out;
  for (const TopField& f : topFields(const_cast<host::Configuration&>(c))) {
    out[f.Key] = fields_detail::WriteAny(*f.Type, f.Member, o);
  }
  return out;
}

Expected<void> Codec<host::Configuration>::ReadJSON(const Value& in, host::Configuration& c,
                                                    ReadContext& ctx) {
  if (in.is_null()) return {};
  if (!in.is_object()) return ctx.TypeMismatch("object", KindName(in));
  const std::vector<TopField> fields = topFields(c);
  // Members are stored as they are met: keys the document leaves out keep what c already held, and
  // a failure leaves the earlier ones changed.
  for (const auto& member : in.as_object()) {
    const TopField* f = match(fields, member.key(), true);
    if (f == nullptr) continue;
    ctx.PushKey(f->Key);
    auto r = fields_detail::ReadAnyJSON(*f->Type, member.value(), f->Member, ctx);
    // Popped before r is checked, so the key path stays balanced on failure too.
    ctx.Pop();
    TRY(r);
  }
  return {};
}

Expected<void> Codec<host::Configuration>::ReadYAML(const YAMLNode& in, host::Configuration& c,
                                                    ReadContext& ctx) {
  if (in.IsNull()) return {};
  if (in.Type != YAMLNode::Kind::kMapping) return ctx.Fail("expected a mapping");
  const std::vector<TopField> fields = topFields(c);
  // Items alternates keys and values, so keys sit at even indexes and the i + 1 bound guards the
  // value read below.
  for (size_t i = 0; i + 1 < in.Items.size(); i += 2) {
    const TopField* f = match(fields, in.Items[i].Text, false);
    if (f == nullptr) continue;
    ctx.PushKey(f->Key);
    auto r = fields_detail::ReadAnyYAML(*f->Type, in.Items[i + 1], f->Member, ctx);
    ctx.Pop();
    TRY(r);
  }
  return {};
}

}  // namespace base
