// Dict and List: how adapters hold the decoded JSON of vendor answers and queue notifications,
// with typed getters for one key and slash-separated path queries (dict_path.h) for any depth.
// Both sit on the project's one value type; decoding JSON into them cleans numbers, so a whole
// number that fits 64 bits stays that exact integer (unsigned when not negative) and every
// other number is a double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/yaml.h"

namespace utils {

class Dict;

class List : public base::Array {
 public:
  using base::Array::Array;
  List() = default;
  explicit List(base::Array a) : base::Array(std::move(a)) {}

  const base::Array& AsArray() const { return *this; }
  base::Value ToValue() const { return base::Value(AsArray()); }
};

// A getter's result: the converted value and whether the key held something that converts.
template <class T>
using Got = std::pair<T, bool>;

class Dict : public base::Object {
 public:
  using base::Object::Object;
  Dict() = default;
  explicit Dict(base::Object o) : base::Object(std::move(o)) {}

  const base::Object& AsObject() const { return *this; }
  base::Value ToValue() const { return base::Value(AsObject()); }

  Got<std::string> GetString(std::string_view key) const;
  // A text of hexadecimal digits (either case, even count), decoded.
  Got<std::string> GetBuffer(std::string_view key) const;
  Got<bool> GetBool(std::string_view key) const;
  // Any number, as StandardInt converts it.
  Got<uint64_t> GetInt(std::string_view key) const;
  Got<Dict> GetDict(std::string_view key) const;
  Got<List> GetList(std::string_view key) const;
  // Stops at the first element that is not a map (or not a string): the elements before it
  // come back with found false.
  Got<std::vector<Dict>> GetListOfDict(std::string_view key) const;
  Got<std::vector<std::string>> GetListOfString(std::string_view key) const;

  std::vector<std::string> Keys() const;
  std::vector<base::Value> Values() const;
  // A deep copy.
  Dict Duplicate() const { return *this; }

  // Path queries (dict_path.h): every value the path reaches, kept when of the type asked
  // for, in the order the walk meets them. The FindOne forms give the first, or the type's
  // empty value. The Expandable forms decode JSON packed into strings along the path.
  std::vector<std::string> FindString(std::string_view path) const;
  std::vector<uint64_t> FindInt(std::string_view path) const;
  std::vector<bool> FindBool(std::string_view path) const;
  std::vector<base::Value> FindOpaque(std::string_view path) const;
  std::vector<Dict> FindDict(std::string_view path) const;
  std::vector<List> FindList(std::string_view path) const;
  std::string FindOneString(std::string_view path) const;
  uint64_t FindOneInt(std::string_view path) const;
  bool FindOneBool(std::string_view path) const;
  base::Value FindOneOpaque(std::string_view path) const;
  std::optional<Dict> FindOneDict(std::string_view path) const;
  std::optional<List> FindOneList(std::string_view path) const;
  std::vector<std::string> ExpandableFindString(std::string_view path) const;
  std::string ExpandableFindOneString(std::string_view path) const;

  // Replaces the content with the clean decoding of text; on failure nothing changes.
  base::Expected<void> UnmarshalJSON(std::string_view text);
};

// Reads one JSON object from the front of text (what follows it is not examined) and cleans
// its numbers. JSON null gives no Dict and no error; any other value that is not an object
// fails.
base::Expected<std::optional<Dict>> UnmarshalCleanJSON(std::string_view text);

// Any integer reads as unsigned 64 bits (negative ones in two's complement, so -1 gives
// 2^64-1); a double is truncated toward zero, saturating at the ends of the 64-bit range, and
// NaN gives 0. Everything else is not a number.
Got<uint64_t> StandardInt(const base::Value& v);

// Decodes the Dict onto a typed record by the record's field table; fields not mentioned keep
// their values.
template <class T>
base::Expected<void> UnMarshalToStruct(const Dict& d, T& target) {
  return base::FromValue(d.ToValue(), target);
}

// The record's fields as a Dict, numbers cleaned.
template <class T>
base::Expected<Dict> ImportFromStruct(const T& record) {
  base::Value v = base::ToValue(record);
  base::CleanNumbers(v);
  if (v.is_null()) return Dict();
  if (!v.is_object()) {
    return base::Error("cannot import a record that is not an object", base::ErrorKind::kInvalid);
  }
  return Dict(std::move(v.get_object()));
}

}  // namespace utils

// As members of records, Dict and List read JSON through the same cleaning as everywhere else;
// YAML keeps the types its reader gives.
template <>
struct base::Codec<utils::Dict> {
  static constexpr std::string_view kName = "object";
  static base::Value Write(const utils::Dict& d, const base::WriteOptions&) { return d.ToValue(); }
  static base::Expected<void> ReadJSON(const base::Value& in, utils::Dict& d, base::ReadContext& c);
  static base::Expected<void> ReadYAML(const base::YAMLNode& in, utils::Dict& d,
                                       base::ReadContext& c);
  static bool IsEmpty(const utils::Dict& d) { return d.empty(); }
};

template <>
struct base::Codec<utils::List> {
  static constexpr std::string_view kName = "array";
  static base::Value Write(const utils::List& l, const base::WriteOptions&) { return l.ToValue(); }
  static base::Expected<void> ReadJSON(const base::Value& in, utils::List& l, base::ReadContext& c);
  static base::Expected<void> ReadYAML(const base::YAMLNode& in, utils::List& l,
                                       base::ReadContext& c);
  static bool IsEmpty(const utils::List& l) { return l.empty(); }
};
