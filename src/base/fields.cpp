#include "base/fields.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/durations.h"
#include "base/strings.h"
#include "base/yaml.h"

namespace base {

void ReadContext::PushKey(std::string_view key) {
  marks_.push_back(path_.size());
  if (!path_.empty()) path_ += '.';
  path_ += key;
}

void ReadContext::PushIndex(std::size_t index) {
  marks_.push_back(path_.size());
  path_ += fmt::format("[{}]", index);
}

void ReadContext::Pop() {
  path_.resize(marks_.back());
  marks_.pop_back();
}

std::string ReadContext::Path() const { return path_; }

Error ReadContext::Fail(std::string_view what) const {
  const std::string_view format = fmt_ == Format::kJSON ? "json" : "yaml";
  if (path_.empty()) return Error(fmt::format("{}: {}", format, what), ErrorKind::kInvalid);
  return Error(fmt::format("{}: {}: {}", format, path_, what), ErrorKind::kInvalid);
}

Error ReadContext::TypeMismatch(std::string_view want, std::string_view got) const {
  return Fail(fmt::format("expected {}, got {}", want, got));
}

std::string TypeName(const TypeInfo& t) {
  switch (t.Kind) {
    case TypeKind::kList:
      return "[]" + TypeName(*t.Elem);
    case TypeKind::kMap:
      return "map[string]" + TypeName(*t.Elem);
    case TypeKind::kOptional:
      return TypeName(*t.Elem);
    default:
      return std::string(t.Name);
  }
}

bool IsCredentialKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"installation_key",
                                               "password",
                                               "secret",
                                               "secret_key",
                                               "client_secret",
                                               "clientsecret",
                                               "app_secret",
                                               "api_key",
                                               "apikey",
                                               "api_token",
                                               "token",
                                               "access_token",
                                               "refresh_token",
                                               "attachment_ingest_key",
                                               "service_account_creds",
                                               "service_account_credentials",
                                               "connection_string"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

namespace {

void listKeys(const RecordInfo& r, const std::string& prefix, std::vector<ListedKey>& out) {
  for (const FieldDesc* f : r.Fields) {
    if (f->Has(kUnlisted)) continue;
    const bool record = f->Type->Kind == TypeKind::kRecord;
    if (f->Has(kInline) && record) {
      listKeys(*f->Type->Record, prefix, out);
      continue;
    }
    std::string path = prefix.empty() ? std::string(f->Key) : prefix + "." + std::string(f->Key);
    if (record) {
      listKeys(*f->Type->Record, path, out);
    } else {
      out.push_back({std::move(path), f});
    }
  }
}

}  // namespace

std::vector<ListedKey> ListKeys(const TypeInfo& t, std::string_view prefix) {
  std::vector<ListedKey> out;
  if (t.Kind == TypeKind::kRecord) listKeys(*t.Record, std::string(prefix), out);
  return out;
}

namespace fields_detail {

const TypeInfo kBool{.Kind = TypeKind::kBool, .Name = "bool"};
const TypeInfo kString{.Kind = TypeKind::kString, .Name = "string"};
// Durations are whole nanoseconds in every format.
const TypeInfo kDuration{.Kind = TypeKind::kDuration, .Name = "duration", .Size = 8};
const TypeInfo kValue{.Kind = TypeKind::kValue, .Name = "any"};
const TypeInfo kObject{.Kind = TypeKind::kObject, .Name = "object"};
const TypeInfo kInt8{.Kind = TypeKind::kSigned, .Name = "int8", .Size = 1};
const TypeInfo kInt16{.Kind = TypeKind::kSigned, .Name = "int16", .Size = 2};
const TypeInfo kInt32{.Kind = TypeKind::kSigned, .Name = "int32", .Size = 4};
const TypeInfo kInt64{.Kind = TypeKind::kSigned, .Name = "int64", .Size = 8};
const TypeInfo kUint8{.Kind = TypeKind::kUnsigned, .Name = "uint8", .Size = 1};
const TypeInfo kUint16{.Kind = TypeKind::kUnsigned, .Name = "uint16", .Size = 2};
const TypeInfo kUint32{.Kind = TypeKind::kUnsigned, .Name = "uint32", .Size = 4};
const TypeInfo kUint64{.Kind = TypeKind::kUnsigned, .Name = "uint64", .Size = 8};
const TypeInfo kFloat32{.Kind = TypeKind::kFloat, .Name = "float32", .Size = 4};
const TypeInfo kFloat64{.Kind = TypeKind::kFloat, .Name = "float64", .Size = 8};

namespace {

// Integers of every width are loaded and stored through their size and signedness.
std::int64_t loadSigned(const void* p, std::size_t size) {
  switch (size) {
    case 1:
      return *static_cast<const std::int8_t*>(p);
    case 2:
      return *static_cast<const std::int16_t*>(p);
    case 4:
      return *static_cast<const std::int32_t*>(p);
    default:
      return *static_cast<const std::int64_t*>(p);
  }
}

std::uint64_t loadUnsigned(const void* p, std::size_t size) {
  switch (size) {
    case 1:
      return *static_cast<const std::uint8_t*>(p);
    case 2:
      return *static_cast<const std::uint16_t*>(p);
    case 4:
      return *static_cast<const std::uint32_t*>(p);
    default:
      return *static_cast<const std::uint64_t*>(p);
  }
}

template <class T>
void storeAs(void* p, T v, std::size_t size) {
  switch (size) {
    case 1:
      *static_cast<std::conditional_t<std::is_signed_v<T>, std::int8_t, std::uint8_t>*>(p) =
          static_cast<std::conditional_t<std::is_signed_v<T>, std::int8_t, std::uint8_t>>(v);
      return;
    case 2:
      *static_cast<std::conditional_t<std::is_signed_v<T>, std::int16_t, std::uint16_t>*>(p) =
          static_cast<std::conditional_t<std::is_signed_v<T>, std::int16_t, std::uint16_t>>(v);
      return;
    case 4:
      *static_cast<std::conditional_t<std::is_signed_v<T>, std::int32_t, std::uint32_t>*>(p) =
          static_cast<std::conditional_t<std::is_signed_v<T>, std::int32_t, std::uint32_t>>(v);
      return;
    default:
      *static_cast<T*>(p) = v;
  }
}

double loadFloat(const void* p, std::size_t size) {
  return size == 4 ? *static_cast<const float*>(p) : *static_cast<const double*>(p);
}

// A float is written as the shortest text that reads back as that float (0.1f as 0.1, not as
// the double 0.10000000149011612).
double floatForWriting(const void* p, std::size_t size) {
  if (size != 4) return *static_cast<const double*>(p);
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, *static_cast<const float*>(p)).ptr;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

bool isEmptyValue(const TypeInfo& t, const void* v);

bool recordIsEmpty(const RecordInfo& r, const void* v) {
  for (const FieldDesc* f : r.Fields) {
    if (!isEmptyValue(*f->Type, f->Member(v))) return false;
  }
  return true;
}

bool isEmptyValue(const TypeInfo& t, const void* v) {
  switch (t.Kind) {
    case TypeKind::kBool:
      return !*static_cast<const bool*>(v);
    case TypeKind::kSigned:
      return loadSigned(v, t.Size) == 0;
    case TypeKind::kUnsigned:
      return loadUnsigned(v, t.Size) == 0;
    case TypeKind::kFloat:
      return loadFloat(v, t.Size) == 0;
    case TypeKind::kString:
      return static_cast<const std::string*>(v)->empty();
    case TypeKind::kDuration:
      return static_cast<const Duration*>(v)->count() == 0;
    case TypeKind::kList:
    case TypeKind::kMap:
    case TypeKind::kOptional:
      return t.Count(v) == 0;
    case TypeKind::kRecord:
      return recordIsEmpty(*t.Record, v);
    case TypeKind::kValue:
      return static_cast<const Value*>(v)->is_null();
    case TypeKind::kObject:
      return static_cast<const Object*>(v)->empty();
    case TypeKind::kCustom:
      return t.IsEmpty(v);
  }
  return false;
}

// Masking keeps the shape (lists stay lists, maps keep their keys) and hides every value.
Value masked(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return nullptr;
    case boost::json::kind::string:
      if (v.get_string().empty()) return v;
      return Value(kMask);
    case boost::json::kind::array: {
      Array out;
      for (const Value& e : v.get_array()) out.push_back(masked(e));
      return out;
    }
    case boost::json::kind::object: {
      Object out;
      for (const auto& kv : v.get_object()) out[kv.key()] = masked(kv.value());
      return out;
    }
    default:
      return Value(kMask);
  }
}

// A URL may carry a login in its user information (http://user:password@proxy:3128); that
// part is hidden whole, since a user name alone is often a token.
void maskUserInfo(Value& v) {
  const std::string_view text = v.get_string();
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return;
  const size_t start = scheme + 3;
  const size_t at = URLLoginEnd(text, start);
  if (at == std::string_view::npos || at <= start) return;
  v = Value(fmt::format("{}{}{}", text.substr(0, start), kMask, text.substr(at)));
}

// Keys that name credentials are masked wherever they appear, also in free-form maps, and so
// is the login of every URL.
void maskByKey(Value& v) {
  if (v.is_string()) {
    maskUserInfo(v);
  } else if (v.is_array()) {
    for (Value& e : v.get_array()) maskByKey(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) {
      if (IsCredentialKey(kv.key())) {
        kv.value() = masked(kv.value());
      } else {
        maskByKey(kv.value());
      }
    }
  }
}

Value quoted(Value v) {
  if (v.is_number() || v.is_bool()) return Value(WriteJSON(v));
  return v;
}

void writeRecordInto(Object& out, const RecordInfo& r, const void* rec, const WriteOptions& o) {
  const std::uint16_t omit = o.Fmt == Format::kJSON ? kOmitEmptyJSON : kOmitEmptyYAML;
  for (const FieldDesc* f : r.Fields) {
    if (f->Has(kReadOnly)) continue;
    const void* m = f->Member(rec);
    if (f->Has(kInline) && f->Type->Kind == TypeKind::kRecord) {
      writeRecordInto(out, *f->Type->Record, m, o);
      continue;
    }
    if ((f->Flags & omit) && isEmptyValue(*f->Type, m)) continue;
    Value v = f->Hooks->HasWriter(*f, o.Fmt) ? f->Hooks->Write(*f, m, o) : WriteAny(*f->Type, m, o);
    if (f->Has(kQuoted)) v = quoted(std::move(v));
    if (o.Mask && (f->Has(kSecret) || IsCredentialKey(f->Key))) v = masked(v);
    if (o.Mask && f->Hooks->HasWriter(*f, o.Fmt)) maskByKey(v);  // a writer of the field's own
    out[f->Key] = std::move(v);
  }
}

struct MapWriteState {
  Object* out;
  const TypeInfo* elem;
  const WriteOptions* o;
};

}  // namespace

Value WriteAny(const TypeInfo& t, const void* v, const WriteOptions& o) {
  switch (t.Kind) {
    case TypeKind::kBool:
      return *static_cast<const bool*>(v);
    case TypeKind::kSigned:
      return loadSigned(v, t.Size);
    case TypeKind::kUnsigned:
      return loadUnsigned(v, t.Size);
    case TypeKind::kFloat:
      return floatForWriting(v, t.Size);
    case TypeKind::kString: {
      Value out(*static_cast<const std::string*>(v));
      if (o.Mask) maskUserInfo(out);
      return out;
    }
    case TypeKind::kDuration:
      return static_cast<std::int64_t>(static_cast<const Duration*>(v)->count());
    // Free-form maps are written with sorted keys, as std::map entries are.
    case TypeKind::kValue: {
      Value out = SortedKeys(*static_cast<const Value*>(v));
      if (o.Mask) maskByKey(out);
      return out;
    }
    case TypeKind::kObject: {
      Value out = SortedKeys(Value(*static_cast<const Object*>(v)));
      if (o.Mask) maskByKey(out);
      return out;
    }
    case TypeKind::kList: {
      Array out;
      const std::size_t n = t.Count(v);
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back(WriteAny(*t.Elem, t.At(v, i), o));
      return out;
    }
    case TypeKind::kMap: {
      Object out;
      MapWriteState st{&out, t.Elem, &o};
      t.ForEach(v, &st, [](void* state, const std::string& key, const void* value) {
        auto* s = static_cast<MapWriteState*>(state);
        Value e = WriteAny(*s->elem, value, *s->o);
        if (s->o->Mask && IsCredentialKey(key)) e = masked(e);
        (*s->out)[key] = std::move(e);
      });
      return out;
    }
    case TypeKind::kOptional:
      if (t.Count(v) == 0) return nullptr;
      return WriteAny(*t.Elem, t.At(v, 0), o);
    case TypeKind::kRecord: {
      if (const auto own = t.Record->Write[static_cast<int>(o.Fmt)]) {
        Value out = own(v, o);
        if (o.Mask) maskByKey(out);
        return out;
      }
      return WritePlainAny(t, v, o);
    }
    case TypeKind::kCustom: {
      Value out = t.Write(v, o);
      if (o.Mask) maskByKey(out);
      return out;
    }
  }
  return nullptr;
}

Value WritePlainAny(const TypeInfo& t, const void* v, const WriteOptions& o) {
  if (t.Kind != TypeKind::kRecord) return WriteAny(t, v, o);
  Object out;
  writeRecordInto(out, *t.Record, v, o);
  return out;
}

// ---- reading -------------------------------------------------------------------------------

namespace {

// Errors name the field and the kinds, never the value: a value can be a password given the
// wrong type, and every value is outside input.
std::string_view describe(const Value& v) { return KindName(v); }

Error outOfRange(const TypeInfo& t, ReadContext& c) {
  return c.Fail(fmt::format("number does not fit {}", t.Name));
}

Expected<void> readSigned(const TypeInfo& t, const Value& in, void* v, ReadContext& c) {
  const int bits = t.Size * 8;
  const std::int64_t lo =
      bits == 64 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (bits - 1));
  const std::int64_t hi =
      bits == 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
  std::int64_t x = 0;
  if (in.is_int64()) {
    x = in.get_int64();
  } else if (in.is_uint64() && in.get_uint64() <= static_cast<std::uint64_t>(hi)) {
    x = static_cast<std::int64_t>(in.get_uint64());
  } else if (in.is_double() && std::trunc(in.get_double()) == in.get_double() &&
             in.get_double() >= -9223372036854775808.0 && in.get_double() < 9223372036854775808.0) {
    x = static_cast<std::int64_t>(in.get_double());
  } else if (in.is_number()) {
    return outOfRange(t, c);
  } else {
    return c.TypeMismatch(t.Name, describe(in));
  }
  if (x < lo || x > hi) return outOfRange(t, c);
  storeAs<std::int64_t>(v, x, t.Size);
  return {};
}

Expected<void> readUnsigned(const TypeInfo& t, const Value& in, void* v, ReadContext& c) {
  const std::uint64_t hi = t.Size == 8 ? std::numeric_limits<std::uint64_t>::max()
                                       : (std::uint64_t{1} << (t.Size * 8)) - 1;
  std::uint64_t x = 0;
  if (in.is_uint64()) {
    x = in.get_uint64();
  } else if (in.is_int64() && in.get_int64() >= 0) {
    x = static_cast<std::uint64_t>(in.get_int64());
  } else if (in.is_double() && std::trunc(in.get_double()) == in.get_double() &&
             in.get_double() >= 0 && in.get_double() < 18446744073709551616.0) {
    x = static_cast<std::uint64_t>(in.get_double());
  } else if (in.is_number() && in.to_number<double>() < 0) {
    return c.Fail(fmt::format("must not be negative ({})", t.Name));
  } else if (in.is_number()) {
    return outOfRange(t, c);
  } else {
    return c.TypeMismatch(t.Name, describe(in));
  }
  if (x > hi) return outOfRange(t, c);
  storeAs<std::uint64_t>(v, x, t.Size);
  return {};
}

Expected<void> readScalarJSON(const TypeInfo& t, const Value& in, void* v, ReadContext& c) {
  switch (t.Kind) {
    case TypeKind::kBool:
      if (!in.is_bool()) return c.TypeMismatch("bool", describe(in));
      *static_cast<bool*>(v) = in.get_bool();
      return {};
    case TypeKind::kSigned:
      return readSigned(t, in, v, c);
    case TypeKind::kUnsigned:
      return readUnsigned(t, in, v, c);
    case TypeKind::kFloat: {
      if (!in.is_number()) return c.TypeMismatch(t.Name, describe(in));
      const double d = in.to_number<double>();
      if (t.Size == 4) {
        if (std::fabs(d) > FLT_MAX) return outOfRange(t, c);
        *static_cast<float*>(v) = static_cast<float>(d);
      } else {
        *static_cast<double*>(v) = d;
      }
      return {};
    }
    case TypeKind::kString:
      if (!in.is_string()) return c.TypeMismatch("string", describe(in));
      *static_cast<std::string*>(v) = std::string(in.get_string());
      return {};
    case TypeKind::kDuration: {
      std::int64_t ns = 0;
      TRY(readSigned(t, in, &ns, c));
      *static_cast<Duration*>(v) = Duration(ns);
      return {};
    }
    default:
      return {};
  }
}

bool isScalar(TypeKind k) {
  return k == TypeKind::kBool || k == TypeKind::kSigned || k == TypeKind::kUnsigned ||
         k == TypeKind::kFloat || k == TypeKind::kString || k == TypeKind::kDuration;
}

struct Found {
  const FieldDesc* field = nullptr;
  void* member = nullptr;
};

// Inline members are searched as if their fields were declared in place.
Found findField(const RecordInfo& r, void* rec, std::string_view key, bool exact) {
  for (const FieldDesc* f : r.Fields) {
    if (f->Has(kInline) && f->Type->Kind == TypeKind::kRecord) {
      Found inner = findField(*f->Type->Record, f->Member(rec), key, exact);
      if (inner.field) return inner;
      continue;
    }
    if (exact ? f->Key == key : EqualFold(f->Key, key)) return {f, f->Member(rec)};
  }
  return {};
}

// A Quoted field takes its number or boolean as text too.
std::optional<Value> unquote(const FieldDesc& f, const Value& in) {
  if (!f.Has(kQuoted) || !in.is_string() || !isScalar(f.Type->Kind) ||
      f.Type->Kind == TypeKind::kString) {
    return std::nullopt;
  }
  auto v = ParseJSON(in.get_string());
  if (!v || !(v->is_number() || v->is_bool())) return std::nullopt;
  return std::move(*v);
}

Expected<void> readFieldJSON(const FieldDesc& f, const Value& in, void* m, ReadContext& c) {
  c.PushKey(f.Key);
  Expected<void> r;
  if (auto own = f.Hooks->ReadJSON(f, in, m, c)) {
    r = std::move(*own);
  } else if (auto plain = unquote(f, in)) {
    r = ReadAnyJSON(*f.Type, *plain, m, c);
  } else {
    r = ReadAnyJSON(*f.Type, in, m, c);
  }
  c.Pop();
  return r;
}

Expected<void> readRecordJSON(const RecordInfo& r, const Value& in, void* rec, ReadContext& c) {
  if (in.is_null()) return {};
  if (!in.is_object()) return c.TypeMismatch("object", describe(in));
  for (const auto& kv : in.get_object()) {
    Found f = findField(r, rec, kv.key(), true);
    if (!f.field) f = findField(r, rec, kv.key(), false);
    if (!f.field) continue;
    TRY(readFieldJSON(*f.field, kv.value(), f.member, c));
  }
  return {};
}

}  // namespace

Expected<void> ReadAnyJSON(const TypeInfo& t, const Value& in, void* v, ReadContext& c) {
  switch (t.Kind) {
    case TypeKind::kValue:
      *static_cast<Value*>(v) = in;
      return {};
    case TypeKind::kObject:
      if (in.is_null()) {
        static_cast<Object*>(v)->clear();
        return {};
      }
      if (!in.is_object()) return c.TypeMismatch("object", describe(in));
      *static_cast<Object*>(v) = in.get_object();
      return {};
    case TypeKind::kList: {
      if (in.is_null()) {
        t.Clear(v);
        return {};
      }
      if (!in.is_array()) return c.TypeMismatch(TypeName(t), describe(in));
      const Array& a = in.get_array();
      // Elements start fresh, so a shorter list read onto a longer one leaves nothing behind.
      t.Clear(v);
      t.Resize(v, a.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        c.PushIndex(i);
        auto r = ReadAnyJSON(*t.Elem, a[i], const_cast<void*>(t.At(v, i)), c);
        c.Pop();
        TRY(r);
      }
      return {};
    }
    case TypeKind::kMap: {
      if (in.is_null()) {
        t.Clear(v);
        return {};
      }
      if (!in.is_object()) return c.TypeMismatch(TypeName(t), describe(in));
      for (const auto& kv : in.get_object()) {
        c.PushKey(kv.key());
        auto r = ReadAnyJSON(*t.Elem, kv.value(), t.Insert(v, kv.key()), c);
        c.Pop();
        TRY(r);
      }
      return {};
    }
    case TypeKind::kOptional:
      if (in.is_null()) {
        t.Clear(v);
        return {};
      }
      return ReadAnyJSON(*t.Elem, in, t.Resize(v, 1), c);
    case TypeKind::kRecord:
      if (t.Record->ReadJSON) return t.Record->ReadJSON(in, v, c);
      return readRecordJSON(*t.Record, in, v, c);
    case TypeKind::kCustom:
      return t.ReadJSON(in, v, c);
    default:
      // JSON null leaves a plain value as it was.
      if (in.is_null()) return {};
      return readScalarJSON(t, in, v, c);
  }
}

Expected<void> ReadPlainJSON(const TypeInfo& t, const Value& in, void* v, ReadContext& c) {
  if (t.Kind == TypeKind::kRecord) return readRecordJSON(*t.Record, in, v, c);
  return ReadAnyJSON(t, in, v, c);
}

Expected<void> FromJSONText(const TypeInfo& t, std::string_view text, void* v) {
  TRY_ASSIGN(const Value doc, ParseJSON(text));
  ReadContext c(Format::kJSON);
  return ReadAnyJSON(t, doc, v, c);
}

// ---- YAML ----------------------------------------------------------------------------------

namespace {

std::string_view describe(const YAMLNode& n) {
  switch (n.Type) {
    case YAMLNode::Kind::kNull:
      return "null";
    case YAMLNode::Kind::kScalar:
      return n.Plain ? "scalar" : "string";
    case YAMLNode::Kind::kSequence:
      return "sequence";
    case YAMLNode::Kind::kMapping:
      return "mapping";
  }
  return "node";
}

Expected<void> readFieldYAML(const FieldDesc& f, const YAMLNode& in, void* m, ReadContext& c) {
  c.PushKey(f.Key);
  Expected<void> r;
  if (auto own = f.Hooks->ReadYAML(f, in, m, c)) {
    r = std::move(*own);
  } else if (f.Has(kQuoted) && in.Type == YAMLNode::Kind::kScalar && !in.Plain) {
    YAMLNode plain = in;
    plain.Plain = true;
    r = ReadAnyYAML(*f.Type, plain, m, c);
  } else {
    r = ReadAnyYAML(*f.Type, in, m, c);
  }
  c.Pop();
  return r;
}

Expected<void> readRecordYAML(const RecordInfo& r, const YAMLNode& in, void* rec, ReadContext& c) {
  if (in.IsNull()) return {};
  if (in.Type != YAMLNode::Kind::kMapping) return c.TypeMismatch("mapping", describe(in));
  for (std::size_t i = 0; i + 1 < in.Items.size(); i += 2) {
    const YAMLNode& key = in.Items[i];
    if (key.Type != YAMLNode::Kind::kScalar) continue;
    const Found f = findField(r, rec, key.Text, true);
    if (!f.field) continue;
    TRY(readFieldYAML(*f.field, in.Items[i + 1], f.member, c));
  }
  return {};
}

Expected<void> readScalarYAML(const TypeInfo& t, const YAMLNode& in, void* v, ReadContext& c) {
  if (in.Type != YAMLNode::Kind::kScalar) return c.TypeMismatch(t.Name, describe(in));
  if (t.Kind == TypeKind::kString) {
    *static_cast<std::string*>(v) = in.Text;
    return {};
  }
  // A quoted "514" is text, and text is no number: YAML's types are those of the document.
  Value typed = ResolveYAMLScalar(in);
  if (t.Kind == TypeKind::kBool && in.Plain) {
    // Older YAML's yes/no and on/off, which people still write for switches.
    const std::string_view s = in.Text;
    if (s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" || s == "ON") typed = true;
    if (s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" || s == "OFF")
      typed = false;
  }
  if (typed.is_string() && t.Kind == TypeKind::kDuration) {
    // People write "30s" in a file by hand; whole nanoseconds are read as well.
    auto d = ParseDuration(in.Text);
    if (!d) return c.Fail("invalid duration (nanoseconds, or a text such as 1m30s)");
    *static_cast<Duration*>(v) = *d;
    return {};
  }
  if (typed.is_string()) return c.TypeMismatch(t.Name, "string");
  return readScalarJSON(t, typed, v, c);
}

}  // namespace

Expected<void> ReadAnyYAML(const TypeInfo& t, const YAMLNode& in, void* v, ReadContext& c) {
  switch (t.Kind) {
    case TypeKind::kValue:
      *static_cast<Value*>(v) = YAMLToValue(in);
      return {};
    case TypeKind::kObject: {
      if (in.IsNull()) {
        static_cast<Object*>(v)->clear();
        return {};
      }
      if (in.Type != YAMLNode::Kind::kMapping) return c.TypeMismatch("mapping", describe(in));
      *static_cast<Object*>(v) = YAMLToValue(in).get_object();
      return {};
    }
    case TypeKind::kList: {
      if (in.IsNull()) {
        t.Clear(v);
        return {};
      }
      if (in.Type != YAMLNode::Kind::kSequence) return c.TypeMismatch(TypeName(t), describe(in));
      t.Clear(v);
      t.Resize(v, in.Items.size());
      for (std::size_t i = 0; i < in.Items.size(); ++i) {
        c.PushIndex(i);
        auto r = ReadAnyYAML(*t.Elem, in.Items[i], const_cast<void*>(t.At(v, i)), c);
        c.Pop();
        TRY(r);
      }
      return {};
    }
    case TypeKind::kMap: {
      if (in.IsNull()) {
        t.Clear(v);
        return {};
      }
      if (in.Type != YAMLNode::Kind::kMapping) return c.TypeMismatch(TypeName(t), describe(in));
      for (std::size_t i = 0; i + 1 < in.Items.size(); i += 2) {
        const YAMLNode& key = in.Items[i];
        if (key.Type != YAMLNode::Kind::kScalar && !key.IsNull()) {
          return c.Fail(fmt::format("a {} cannot be a key", describe(key)));
        }
        c.PushKey(key.Text);
        auto r = ReadAnyYAML(*t.Elem, in.Items[i + 1], t.Insert(v, key.Text), c);
        c.Pop();
        TRY(r);
      }
      return {};
    }
    case TypeKind::kOptional:
      if (in.IsNull()) {
        t.Clear(v);
        return {};
      }
      return ReadAnyYAML(*t.Elem, in, t.Resize(v, 1), c);
    case TypeKind::kRecord:
      if (t.Record->ReadYAML) return t.Record->ReadYAML(in, v, c);
      return readRecordYAML(*t.Record, in, v, c);
    case TypeKind::kCustom:
      return t.ReadYAML(in, v, c);
    default:
      if (in.IsNull()) return {};
      return readScalarYAML(t, in, v, c);
  }
}

Expected<void> ReadPlainYAML(const TypeInfo& t, const YAMLNode& in, void* v, ReadContext& c) {
  if (t.Kind == TypeKind::kRecord) return readRecordYAML(*t.Record, in, v, c);
  return ReadAnyYAML(t, in, v, c);
}

}  // namespace fields_detail

Expected<void> ReadCleanObject(const Value& in, Object& out, ReadContext& c) {
  if (in.is_null()) {
    out.clear();
    return {};
  }
  if (!in.is_object()) return c.TypeMismatch("object", KindName(in));
  Value copy = in;
  CleanNumbers(copy);
  out = std::move(copy.get_object());
  return {};
}

Expected<void> ReadCleanArray(const Value& in, Array& out, ReadContext& c) {
  if (in.is_null()) {
    out.clear();
    return {};
  }
  if (!in.is_array()) return c.TypeMismatch("array", KindName(in));
  Value copy = in;
  CleanNumbers(copy);
  out = std::move(copy.get_array());
  return {};
}

}  // namespace base
