// Dict and List: the platform API client's map and list of decoded JSON or YAML. They are the
// project's one value type (base::Object and base::Array) under their own names, so that
// decoding into them always cleans numbers: whole numbers stay exact integers (unsigned when
// not negative), everything else is a double.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/yaml.h"

namespace halvora {

// A Dict or List that was never given a value is absent, and writes as null; one read from {}
// or [], or made by Empty(), writes as that. The difference matters to the platform, which
// takes a null as "leave as it is" where it takes {} as "make empty". Only an empty one can be
// absent: a Dict that holds members writes them whatever its past.
class Dict : public base::Object {
 public:
  using base::Object::Object;
  Dict() = default;
  explicit Dict(base::Object o) : base::Object(std::move(o)), null_(false) {}
  static Dict Empty() { return Dict(base::Object()); }

  bool IsNull() const { return null_ && empty(); }
  void SetNull() {
    clear();
    null_ = true;
  }

  const base::Object& AsObject() const { return *this; }
  base::Value ToValue() const { return base::Value(AsObject()); }

 private:
  bool null_ = true;
};

class List : public base::Array {
 public:
  using base::Array::Array;
  List() = default;
  explicit List(base::Array a) : base::Array(std::move(a)), null_(false) {}
  static List Empty() { return List(base::Array()); }

  bool IsNull() const { return null_ && empty(); }
  void SetNull() {
    clear();
    null_ = true;
  }

  const base::Array& AsArray() const { return *this; }
  base::Value ToValue() const { return base::Value(AsArray()); }

 private:
  bool null_ = true;
};

// Reads one JSON object and cleans its numbers. JSON null gives no Dict and no error; any
// other value that is not an object fails.
base::Expected<std::optional<Dict>> UnmarshalCleanJSON(std::string_view text);
// The same for one JSON array.
base::Expected<std::optional<List>> UnmarshalCleanJSONList(std::string_view text);

// Reads a YAML mapping (or sequence). Top-level keys are taken as their text whatever their
// type; a nested mapping must have text keys, else "unsupported key type: <type>". YAML
// numbers keep the type the YAML reader gives them (no cleaning).
base::Expected<std::optional<Dict>> DictFromYAML(std::string_view text);
base::Expected<std::optional<List>> ListFromYAML(std::string_view text);
base::Expected<void> DictFromYAMLNode(const base::YAMLNode& node, std::optional<Dict>& out);
base::Expected<void> ListFromYAMLNode(const base::YAMLNode& node, std::optional<List>& out);

// A list of texts as a request sends it: an absent list as null, or as [] when asked.
base::Value TextList(const std::optional<std::vector<std::string>>& texts, bool emptyWhenAbsent);

// Parses JSON text and cleans its numbers, whatever the value's kind.
base::Expected<base::Value> ParseCleanJSON(std::string_view text);

// Decodes the Dict onto a typed record: members are matched to fields by key, exactly or else
// without regard to case; members without a field are ignored; fields not mentioned keep their
// values.
template <class T>
base::Expected<void> UnMarshalToStruct(const Dict& d, T& target) {
  return base::FromValue(d.ToValue(), target);
}

// Replaces the Dict's content with the record's JSON form, numbers cleaned.
template <class T>
base::Expected<void> ImportFromStruct(Dict& d, const T& record) {
  base::Value v = base::ToValue(record);
  base::CleanNumbers(v);
  if (v.is_null()) {
    d.clear();
  } else if (v.is_object()) {
    d = Dict(std::move(v.get_object()));
  } else {
    return base::Error("cannot import a record that is not an object", base::ErrorKind::kInvalid);
  }
  return {};
}

}  // namespace halvora

// As members of records, Dict and List read through the same cleaning as everywhere else, and
// an absent one writes as null (omitted under OmitEmpty, as an empty one is). A Dict is a map,
// so it is written with its keys in order even inside a record written with its fields in
// declaration order; so are the maps inside a List, which comparisons encode too.
template <>
struct base::Codec<halvora::Dict> {
  static constexpr std::string_view kName = "object";
  static base::Value Write(const halvora::Dict& d, const base::WriteOptions&) {
    if (d.IsNull()) return nullptr;
    return base::SortedKeys(d.ToValue());
  }
  static base::Expected<void> ReadJSON(const base::Value& in, halvora::Dict& d,
                                       base::ReadContext& c);
  static base::Expected<void> ReadYAML(const base::YAMLNode& in, halvora::Dict& d,
                                       base::ReadContext& c);
  static bool IsEmpty(const halvora::Dict& d) { return d.empty(); }
};

template <>
struct base::Codec<halvora::List> {
  static constexpr std::string_view kName = "array";
  static base::Value Write(const halvora::List& l, const base::WriteOptions&) {
    if (l.IsNull()) return nullptr;
    return base::SortedKeys(l.ToValue());
  }
  static base::Expected<void> ReadJSON(const base::Value& in, halvora::List& l,
                                       base::ReadContext& c);
  static base::Expected<void> ReadYAML(const base::YAMLNode& in, halvora::List& l,
                                       base::ReadContext& c);
  static bool IsEmpty(const halvora::List& l) { return l.empty(); }
};
