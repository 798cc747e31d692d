#include "support/utils/parse_cli.h"

#include "base/strings.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

namespace utils {
namespace {

using base::TypeInfo;
using base::TypeKind;
using base::Value;

constexpr std::int64_t kMaxListIndex = 10000;

// Dotted paths of keys to field types. A list of records is entered, and its element's
// fields below it without an index; nothing below a map or an optional scalar is entered.
using FieldTypes = std::map<std::string, const TypeInfo*, std::less<>>;

// An optional list or map writes as null when absent but is addressed like the plain one.
const TypeInfo& unwrapContainer(const TypeInfo& t) {
  if (t.Kind == TypeKind::kOptional &&
      (t.Elem->Kind == TypeKind::kList || t.Elem->Kind == TypeKind::kMap)) {
    return *t.Elem;
  }
  return t;
}

void buildFieldTypes(const base::RecordInfo& r, const std::string& parent, FieldTypes& out) {
  for (const base::FieldDesc* f : r.Fields) {
    const TypeInfo& t = unwrapContainer(*f->Type);
    if (f->Has(base::kInline) && t.Kind == TypeKind::kRecord) {
      buildFieldTypes(*t.Record, parent, out);
      continue;
    }
    const std::string path =
        parent.empty() ? std::string(f->Key) : parent + "." + std::string(f->Key);
    out[path] = &t;
    if (t.Kind == TypeKind::kRecord) {
      buildFieldTypes(*t.Record, path, out);
    } else if (t.Kind == TypeKind::kList && t.Elem->Kind == TypeKind::kRecord) {
      buildFieldTypes(*t.Elem->Record, path, out);
    }
  }
}

const TypeInfo* lookupFieldType(const FieldTypes& table, std::span<const std::string> parts) {
  std::string path;
  bool lastIndexed = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t bracket = parts[i].find('[');
    if (i > 0) path += '.';
    path += std::string_view(parts[i]).substr(0, bracket);
    lastIndexed = bracket != std::string::npos;
  }
  auto it = table.find(path);
  if (it == table.end()) return nullptr;
  if (lastIndexed && it->second->Kind == TypeKind::kList) return it->second->Elem;
  return it->second;
}

std::optional<std::int64_t> parseSigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Only decimal notation: no infinities or NaN, which JSON cannot carry.
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
    return std::nullopt;
  }
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// An unparsable value stays text, so that the decoder then names the field it does not fit.
Value convertValue(std::string_view text, const TypeInfo* t) {
  if (!t) {
    if (text == "0" || text == "1") return Value(static_cast<std::int64_t>(text == "1"));
    if (auto b = base::ParseBool(text)) return Value(*b);
    if (auto i = parseSigned(text)) return Value(*i);
    return Value(text);
  }
  switch (t->Kind) {
    case TypeKind::kBool:
      if (auto b = base::ParseBool(text)) return Value(*b);
      break;
    case TypeKind::kSigned:
    case TypeKind::kDuration:
      if (auto i = parseSigned(text)) return Value(*i);
      break;
    case TypeKind::kUnsigned:
      if (auto u = parseUnsigned(text)) return Value(*u);
      // A negative number goes on as one, so that the decoder says it must not be negative
      // rather than that it is text.
      if (auto i = parseSigned(text); i && *i < 0) return Value(*i);
      break;
    case TypeKind::kFloat:
      if (auto d = parseFloat(text)) return Value(*d);
      break;
    default:
      break;
  }
  return Value(text);
}

base::Error collision(std::string_view component) {
  return base::Errorf("namespace collision: {}", component).WithKind(base::ErrorKind::kInvalid);
}

// Splits "name[digits]" into its two parts. By hand rather than by a regular expression: every
// key of the command line passes here, and compiling one pulled the regular expression
// library's pages into every process.
bool splitIndexed(std::string_view part, std::string_view& name, std::string_view& digits) {
  const size_t open = part.rfind('[');
  if (open == std::string_view::npos || open == 0 || part.size() < open + 3 || part.back() != ']')
    return false;
  digits = part.substr(open + 1, part.size() - open - 2);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  name = part.substr(0, open);
  return true;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(const FieldTypes& table) : table_(table) {}

  base::Expected<void> Apply(std::string_view key, std::span<const std::string> parts,
                             std::string_view text) {
    const TypeInfo* type = lookupFieldType(table_, parts);
    base::Object* cur = &root_;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& part = parts[i];
      const bool last = i + 1 == parts.size();
      std::string_view name, digits;
      const bool indexed = splitIndexed(part, name, digits);
      const std::size_t bracket = part.find('[');
      if (!indexed && bracket != std::string::npos && bracket > 0) {
        std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<long>(i));
        prefix.push_back(part.substr(0, bracket));
        const TypeInfo* t = lookupFieldType(table_, prefix);
        if (t && t->Kind == TypeKind::kList) {
          return base::Errorf("{}: invalid list index in {}", key, base::Quote(part))
              .WithKind(base::ErrorKind::kInvalid);
        }
      }
      if (indexed) {
        std::int64_t index = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (r.ec != std::errc() || index > kMaxListIndex) {
          return base::Errorf("{}: list index {} out of range (max {})", key, digits, kMaxListIndex)
              .WithKind(base::ErrorKind::kInvalid);
        }
        Value& entry = (*cur)[name];
        if (entry.is_null()) entry = base::Array();
        if (!entry.is_array()) return collision(part);
        base::Array& list = entry.get_array();
        if (list.size() <= static_cast<std::size_t>(index)) list.resize(index + 1);
        Value& element = list[static_cast<std::size_t>(index)];
        if (last) {
          element = convertValue(text, type);
          return {};
        }
        if (element.is_null()) element = base::Object();
        if (!element.is_object()) return collision(part);
        cur = &element.get_object();
        continue;
      }
      if (last) {
        (*cur)[part] = convertValue(text, type);
        return {};
      }
      Value& entry = (*cur)[part];
      if (entry.is_null()) entry = base::Object();
      if (!entry.is_object()) return collision(part);
      cur = &entry.get_object();
    }
    return {};
  }

  const base::Object& Root() const { return root_; }

 private:
  const FieldTypes& table_;
  base::Object root_;
};

std::vector<std::string> splitKey(std::string_view prefix, std::string_view key) {
  std::vector<std::string> parts;
  if (!prefix.empty()) parts.emplace_back(prefix);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

base::Expected<void> ParseCLI(std::string_view prefix, std::span<const std::string> args,
                              const TypeInfo& type, void* into) {
  FieldTypes table;
  if (type.Kind == TypeKind::kRecord) buildFieldTypes(*type.Record, "", table);
  TreeBuilder tree(table);
  for (const std::string& arg : args) {
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(arg).substr(0, eq);
    TRY(tree.Apply(key, splitKey(prefix, key), std::string_view(arg).substr(eq + 1)));
  }
  // Through JSON text with sorted keys, so that the decoding is exactly a document's, in the
  // same member order whatever order the parameters came in.
  return base::fields_detail::FromJSONText(type, base::WriteJSON(Value(tree.Root())), into);
}

}  // namespace utils
