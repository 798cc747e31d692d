/*
 * Reads typed values out of decoded JSON maps, and fills such maps and lists from JSON or YAML.
 * The getters find their key through one shared helper and report a missing key and an unsuitable
 * value alike, by a false flag rather than an error. Decoding does return errors, and cleans the
 * numbers of JSON but not those of YAML.
 */
#include "support/utils/dict.h"

#include <cmath>
#include <limits>

namespace utils {

namespace {

// The pointer refers into the map and holds only while the map is unchanged. A key whose value is
// JSON null gives a non-null pointer, so callers still have to test the type.
const base::Value* lookup(const base::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Got<uint64_t> StandardInt(const base::Value& v) {
  if (v.is_uint64()) return {v.get_uint64(), true};
  if (v.is_int64()) return {static_cast<uint64_t>(v.get_int64()), true};
  if (!v.is_double()) return {0, false};
  const double d = std::trunc(v.get_double());
  // Converting a double outside the target's range is undefined, so the ends saturate.
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  // NaN compares false with every bound below and would reach the final cast, so it is handled
  // first.
  if (std::isnan(d)) return {0, true};
  if (d >= kTwo64) return {std::numeric_limits<uint64_t>::max(), true};
  // Values from 2^63 up to 2^64 do not fit a signed integer and are cast straight to unsigned.
  if (d >= kTwo63) return {static_cast<uint64_t>(d), true};
  // Strictly less, because -2^63 itself still fits int64_t.
  if (d < -kTwo63) return {static_cast<uint64_t>(std::numeric_limits<int64_t>::min()), true};
  // Negative values go through the signed type, as casting a negative double to unsigned is
  // undefined. For example, -2.7 is truncated to -2 and gives 2^64-2.
  return {static_cast<uint64_t>(static_cast<int64_t>(d)), true};
}

Got<std::string> Dict::GetString(std::string_view key) const {
  const base::Value* v = lookup(*this, key);
  if (v == nullptr || !v->is_string()) return {{}, false};
  return {std::string(v->get_string()), true};
}

Got<std::string> Dict::GetBuffer(std::string_view key) const {
  const base::Value* v = lookup(*this, key);
  // The even-length test keeps hex[i + 1] in range in the loop. An empty string passes and gives
  // an empty buffer with true.
  if (v == nullptr || !v->is_string() || v->get_string().size() % 2 != 0) return {{}, false};
  const boost::json::string& hex = v->get_string();
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    // One bad digit discards the bytes decoded so far.
    if (hi < 0 || lo < 0) return {{}, false};
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
    out += static_cast<char>(hi << 4 | lo);
  }
  return {std::move(out), true};
}

Got<bool> Dict::GetBool(std::string_view key) const {
  const base::Value* v = lookup(*this, key);
  if (v == nullptr || !v->is_bool()) return {false, false};
  return {v->get_bool(), true};
}

Got<uint64_t> Dict::GetInt(std::string_view key) const {
  const base::Value* v = lookup(*this, key);
  if (v == nullptr) return {0, false};
  return StandardInt(*v);
}

Got<Dict> Dict::GetDict(std::string_view key) const {
  const base::Value* v = lookup(*this, key);
  if (v == nullptr || !v->is_object()) return {{}, false};
  // The nested map is copied, so changing the result does not change this Dict.
  return {Dict(v->get_object()), true};
}

Got<List> Dict::GetList(std::string_view key) const {
  const base::Value* v = lookup(*this, key);
  if (v == nullptr || !v->is_array()) return {{}, false};
  return {List(v->get_array()), true};
}

Got<std::vector<Dict>> Dict::GetListOfDict(std::string_view key) const {
  const base::Value* v = lookup(*this, key);
  if (v == nullptr || !v->is_array()) return {{}, false};
  std::vector<Dict> out;
  for (const base::Value& e : v->get_array()) {
    // For [{...}, 5, {...}] the result is one Dict and false, so a caller that ignores the flag
    // works on a shortened list. An empty array gives true.
    if (!e.is_object()) return {std::move(out), false};
    out.emplace_back(e.get_object());
  }
  return {std::move(out), true};
}

Got<std::vector<std::string>> Dict::GetListOfString(std::string_view key) const {
  const base::Value* v = lookup(*this, key);
  if (v == nullptr || !v->is_array()) return {{}, false};
  std::vector<std::string> out;
  for (const base::Value& e : v->get_array()) {
    if (!e.is_string()) return {std::move(out), false};
    out.emplace_back(e.get_string());
  }
  return {std::move(out), true};
}

// Walks the map in the same order as Values, so equal positions in the two results belong together
// as long as the map is not changed in between.
std::vector<std::string> Dict::Keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& kv : *this) out.emplace_back(kv.key());
  return out;
}

std::vector<base::Value> Dict::Values() const {
  std::vector<base::Value> out;
  out.reserve(size());
  for (const auto& kv : *this) out.push_back(kv.value());
  return out;
}

base::Expected<void> Dict::UnmarshalJSON(std::string_view text) {
  // Decodes into a separate Dict, so a failure returns before this one is touched. JSON null
  // arrives as an empty optional and clears the map.
  TRY_ASSIGN(std::optional<Dict> d, UnmarshalCleanJSON(text));
  *this = d ? std::move(*d) : Dict();
  return {};
}

base::Expected<std::optional<Dict>> UnmarshalCleanJSON(std::string_view text) {
  base::JSONReader reader(text);
  TRY_ASSIGN(std::optional<base::Value> v, reader.Next());
  if (!v) return base::Error("unexpected end of JSON input", base::ErrorKind::kInvalid);
  // Null is a success without a Dict, whereas input without any value failed just above. This test
  // has to come before the object test, which would reject null.
  if (v->is_null()) return std::optional<Dict>();
  if (!v->is_object()) {
    return base::Error("cannot read JSON " + std::string(base::KindName(*v)) + " into a map",
                       base::ErrorKind::kInvalid);
  }
  // Cleaned in place, before the object is moved out of the value.
  base::CleanNumbers(*v);
  return std::optional<Dict>(Dict(std::move(v->get_object())));
}

}  // namespace utils

base::Expected<void> base::Codec<utils::Dict>::ReadJSON(const base::Value& in, utils::Dict& d,
                                                        base::ReadContext& c) {
  return base::ReadCleanObject(in, d, c);
}

base::Expected<void> base::Codec<utils::Dict>::ReadYAML(const base::YAMLNode& in, utils::Dict& d,
                                                        base::ReadContext& c) {
  base::Value v = base::YAMLToValue(in);
  // An explicit null empties the member, replacing any default it had. A value of another kind is
  // reported through the context and leaves the member as it was.
  if (v.is_null()) {
    d.clear();
    return {};
  }
  if (!v.is_object()) return c.TypeMismatch("object", base::KindName(v));
  d = utils::Dict(std::move(v.get_object()));
  return {};
}

base::Expected<void> base::Codec<utils::List>::ReadJSON(const base::Value& in, utils::List& l,
                                                        base::ReadContext& c) {
  return base::ReadCleanArray(in, l, c);
}

base::Expected<void> base::Codec<utils::List>::ReadYAML(const base::YAMLNode& in, utils::List& l,
                                                        base::ReadContext& c) {
  base::Value v = base::YAMLToValue(in);
  // The same rules as for a Dict: null clears the list, and a mismatch leaves it alone.
  if (v.is_null()) {
    l.clear();
    return {};
  }
  if (!v.is_array()) return c.TypeMismatch("array", base::KindName(v));
  l = utils::List(std::move(v.get_array()));
  return {};
}
