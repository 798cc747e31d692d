#include "lib/halvora/dict.h"

#include <string>

namespace halvora {

base::Expected<base::Value> ParseCleanJSON(std::string_view text) {
  TRY_ASSIGN(base::Value v, base::ParseJSON(text));
  base::CleanNumbers(v);
  return v;
}

base::Expected<std::optional<Dict>> UnmarshalCleanJSON(std::string_view text) {
  TRY_ASSIGN(base::Value v, ParseCleanJSON(text));
  if (v.is_null()) return std::optional<Dict>();
  if (!v.is_object()) {
    return base::Error("cannot read JSON " + std::string(base::KindName(v)) + " into a map",
                       base::ErrorKind::kInvalid);
  }
  return std::optional<Dict>(Dict(std::move(v.get_object())));
}

base::Expected<std::optional<List>> UnmarshalCleanJSONList(std::string_view text) {
  TRY_ASSIGN(base::Value v, ParseCleanJSON(text));
  if (v.is_null()) return std::optional<List>();
  if (!v.is_array()) {
    return base::Error("cannot read JSON " + std::string(base::KindName(v)) + " into a list",
                       base::ErrorKind::kInvalid);
  }
  return std::optional<List>(List(std::move(v.get_array())));
}

base::Value TextList(const std::optional<std::vector<std::string>>& texts, bool emptyWhenAbsent) {
  if (!texts) return emptyWhenAbsent ? base::Value(base::Array()) : base::Value(nullptr);
  base::Array a;
  a.reserve(texts->size());
  for (const std::string& s : *texts) a.emplace_back(s);
  return a;
}

}  // namespace halvora

base::Expected<void> base::Codec<halvora::Dict>::ReadJSON(const base::Value& in, halvora::Dict& d,
                                                          base::ReadContext& c) {
  if (in.is_null()) {
    d.SetNull();
    return {};
  }
  base::Object o;
  TRY(base::ReadCleanObject(in, o, c));
  d = halvora::Dict(std::move(o));
  return {};
}

base::Expected<void> base::Codec<halvora::Dict>::ReadYAML(const base::YAMLNode& in,
                                                          halvora::Dict& d, base::ReadContext&) {
  std::optional<halvora::Dict> out;
  TRY(halvora::DictFromYAMLNode(in, out));
  if (out) {
    d = std::move(*out);
  } else {
    d.SetNull();
  }
  return {};
}

base::Expected<void> base::Codec<halvora::List>::ReadJSON(const base::Value& in, halvora::List& l,
                                                          base::ReadContext& c) {
  if (in.is_null()) {
    l.SetNull();
    return {};
  }
  base::Array a;
  TRY(base::ReadCleanArray(in, a, c));
  l = halvora::List(std::move(a));
  return {};
}

base::Expected<void> base::Codec<halvora::List>::ReadYAML(const base::YAMLNode& in,
                                                          halvora::List& l, base::ReadContext&) {
  std::optional<halvora::List> out;
  TRY(halvora::ListFromYAMLNode(in, out));
  if (out) {
    l = std::move(*out);
  } else {
    l.SetNull();
  }
  return {};
}
