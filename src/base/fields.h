// A record is described once: its field table gives the keys, the member types and the rules
// (omission, secrets, inline members, quoting, per-format readers and writers) from which
// JSON, YAML, key=value parameters, the usage listing and masking are all derived.
//
//   template <>
//   inline constexpr auto base::kFields<ProxyOptions> = base::Fields(
//       base::Field("url", &ProxyOptions::URL).OmitEmpty(),
//       base::Field("password", &ProxyOptions::Password).OmitEmpty().Secret());
//
// The templates here only describe: every member type gets one constant TypeInfo, every record
// one table of FieldDesc pointers, and all reading and writing is plain code in fields.cpp that
// walks those descriptions. That keeps a record with many fields cheap to compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "base/json.h"

namespace base {

enum class Format : std::uint8_t { kJSON, kYAML };

struct YAMLNode;  // base/yaml.h
struct TypeInfo;
struct FieldDesc;

struct WriteOptions {
  Format Fmt = Format::kJSON;
  // Replace the value of every secret (fields marked Secret and the usual credential keys) and
  // the login of every URL ("http://********@proxy:3128") by kMask, for printing. Empty values
  // stay empty so that "not set" remains visible.
  bool Mask = false;
};

inline constexpr std::string_view kMask = "********";

// Where a read is inside the document, for error messages such as
// "json: client_options.mappings[2].rename_only: expected bool, got string".
class ReadContext {
 public:
  explicit ReadContext(Format fmt) : fmt_(fmt) {}
  Format Fmt() const { return fmt_; }
  void PushKey(std::string_view key);
  void PushIndex(std::size_t index);
  void Pop();
  std::string Path() const;
  // An error at the current path: "<format>: <path>: <what>".
  Error Fail(std::string_view what) const;
  Error TypeMismatch(std::string_view want, std::string_view got) const;

 private:
  Format fmt_;
  std::vector<std::size_t> marks_;
  std::string path_;
};

// What the parameter parser, the usage listing and the readers need to know of a member type.
enum class TypeKind : std::uint8_t {
  kBool,
  kSigned,
  kUnsigned,
  kFloat,
  kString,
  kDuration,  // integer nanoseconds
  kList,      // std::vector<X>
  kMap,       // std::map<std::string, X>
  kOptional,  // std::optional<X>: absent is distinct from empty
  kRecord,    // a type with kFields
  kValue,     // base::Value: any JSON
  kObject,    // base::Object: any JSON object
  kCustom,    // a type with its own Codec
};

struct RecordInfo {
  std::span<const FieldDesc* const> Fields;
  // The record's own forms (a RecordForms specialisation), per format and direction; null where
  // the table serves.
  Value (*Write[2])(const void* rec, const WriteOptions& o) = {nullptr, nullptr};
  Expected<void> (*ReadJSON)(const Value& in, void* rec, ReadContext& c) = nullptr;
  Expected<void> (*ReadYAML)(const YAMLNode& in, void* rec, ReadContext& c) = nullptr;
};

struct TypeInfo {
  TypeKind Kind;
  std::string_view Name;  // scalars and custom types; TypeName() composes the others
  std::uint8_t Size = 0;  // bytes of an integer or floating-point member
  const TypeInfo* Elem = nullptr;
  const RecordInfo* Record = nullptr;

  // Containers (list, map, optional) reach their elements through these.
  std::size_t (*Count)(const void* c) = nullptr;
  void (*Clear)(void* c) = nullptr;
  // List: the i-th element (a list is resized first). Optional: the value (index 0).
  const void* (*At)(const void* c, std::size_t i) = nullptr;
  void* (*Resize)(void* c, std::size_t n) = nullptr;  // list: data pointer; optional: emplace
  // Map: calls visit for each entry in key order; Insert gives the entry for key, made if new.
  void (*ForEach)(const void* c, void* state,
                  void (*visit)(void* state, const std::string& key, const void* value)) = nullptr;
  void* (*Insert)(void* c, std::string_view key) = nullptr;

  // Custom types (a Codec specialisation).
  Value (*Write)(const void* v, const WriteOptions& o) = nullptr;
  Expected<void> (*ReadJSON)(const Value& in, void* v, ReadContext& c) = nullptr;
  Expected<void> (*ReadYAML)(const YAMLNode& in, void* v, ReadContext& c) = nullptr;
  bool (*IsEmpty)(const void* v) = nullptr;
};

// "int64", "[]string", "map[string]bool", "record", ...
std::string TypeName(const TypeInfo& t);

enum FieldFlag : std::uint16_t {
  kOmitEmptyJSON = 1 << 0,
  kOmitEmptyYAML = 1 << 1,
  kSecret = 1 << 2,
  kInline = 1 << 3,    // the member's own fields appear at this level
  kQuoted = 1 << 4,    // numbers and booleans written as strings
  kUnlisted = 1 << 5,  // left out of the usage listing
  kReadOnly = 1 << 6,  // read, never written
};

// A field's own readers and writers per format, which may call the plain ones
// (base::ToValue / base::ReadPlain).
template <class M>
using FieldWriter = Value (*)(const M& member, const WriteOptions& o);
template <class M>
using FieldJSONReader = Expected<void> (*)(const Value& in, M& member, ReadContext& c);
template <class M>
using FieldYAMLReader = Expected<void> (*)(const YAMLNode& in, M& member, ReadContext& c);

struct FieldHooks {
  bool (*HasWriter)(const FieldDesc& f, Format fmt);
  Value (*Write)(const FieldDesc& f, const void* member, const WriteOptions& o);
  // Return std::nullopt when the field has no reader of its own for that format.
  std::optional<Expected<void>> (*ReadJSON)(const FieldDesc& f, const Value& in, void* member,
                                            ReadContext& c);
  std::optional<Expected<void>> (*ReadYAML)(const FieldDesc& f, const YAMLNode& in, void* member,
                                            ReadContext& c);
};

// One field, without its member pointer: what the plain code in fields.cpp works with.
struct FieldDesc {
  std::string_view Key;
  const TypeInfo* Type;
  std::uint16_t Flags;
  void* (*Access)(const FieldDesc& f, void* record);
  const FieldHooks* Hooks;

  bool Has(FieldFlag flag) const { return (Flags & flag) != 0; }
  const void* Member(const void* record) const { return Access(*this, const_cast<void*>(record)); }
  void* Member(void* record) const { return Access(*this, record); }
};

// Specialise for a record type with base::Fields(...). A member left out of the table (a
// callback, a lock) is never serialised.
struct NoFields {};
template <class T>
inline constexpr NoFields kFields{};

template <class T>
inline constexpr bool kIsRecord = !std::is_same_v<std::remove_cv_t<decltype(kFields<T>)>, NoFields>;

// A type that is neither a record nor one of the built-in kinds brings its own codec:
//   template <> struct base::Codec<Dict> {
//     static constexpr std::string_view kName = "object";
//     static Value Write(const Dict&, const WriteOptions&);  // written in the order held
//     static Expected<void> ReadJSON(const Value&, Dict&, ReadContext&);
//     static Expected<void> ReadYAML(const YAMLNode&, Dict&, ReadContext&);
//     static bool IsEmpty(const Dict&);
//   };
template <class T>
struct Codec;

// A record may also bring its own form for one format and one direction, leaving the others to
// its table. Give RecordForms<T> any of these, which may call the plain table through
// base::WritePlain and base::ReadPlain:
//   static Value WriteJSON(const T&, const WriteOptions&);
//   static Value WriteYAML(const T&, const WriteOptions&);
//   static Expected<void> ReadJSON(const Value&, T&, ReadContext&);
//   static Expected<void> ReadYAML(const YAMLNode&, T&, ReadContext&);
// A form is never borrowed by the other format: YAML is read by the table unless ReadYAML is
// given, even where ReadJSON is.
template <class T>
struct RecordForms {};

// A record with a long table may keep it in its .cpp file, so that only that file compiles it.
// Its header declares
//   template <> struct base::RecordType<Output> { static const base::TypeInfo kInfo; };
// and the .cpp file, after the table (and any RecordForms), defines
//   const base::TypeInfo base::RecordType<Output>::kInfo = base::RecordTypeOf<Output>();
// Other files then read and write the record through that one description.
template <class T>
struct RecordType {};

// ReadJSON of such a codec for a type that holds a decoded document as an object or an array:
// null empties it, another kind is a type mismatch, and numbers are cleaned (CleanNumbers).
Expected<void> ReadCleanObject(const Value& in, Object& out, ReadContext& c);
Expected<void> ReadCleanArray(const Value& in, Array& out, ReadContext& c);

namespace fields_detail {

template <class T, class = void>
struct HasCodec : std::false_type {};
template <class T>
struct HasCodec<T, std::void_t<decltype(Codec<T>::kName)>> : std::true_type {};

// The built-in scalar descriptions live in fields.cpp.
extern const TypeInfo kBool, kString, kDuration, kValue, kObject;
extern const TypeInfo kInt8, kInt16, kInt32, kInt64, kUint8, kUint16, kUint32, kUint64;
extern const TypeInfo kFloat32, kFloat64;

template <class T>
constexpr const TypeInfo* integerInfo() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return &kInt8;
    if constexpr (sizeof(T) == 2) return &kInt16;
    if constexpr (sizeof(T) == 4) return &kInt32;
    if constexpr (sizeof(T) == 8) return &kInt64;
  } else {
    if constexpr (sizeof(T) == 1) return &kUint8;
    if constexpr (sizeof(T) == 2) return &kUint16;
    if constexpr (sizeof(T) == 4) return &kUint32;
    if constexpr (sizeof(T) == 8) return &kUint64;
  }
}

template <class T>
struct Info;

template <class T, class = void>
struct HasOwnRecordType : std::false_type {};
template <class T>
struct HasOwnRecordType<T, std::void_t<decltype(&RecordType<T>::kInfo)>> : std::true_type {};

template <class T>
constexpr const TypeInfo* infoOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return &kBool;
  } else if constexpr (std::is_integral_v<T>) {
    return integerInfo<T>();
  } else if constexpr (std::is_same_v<T, float>) {
    return &kFloat32;
  } else if constexpr (std::is_same_v<T, double>) {
    return &kFloat64;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return &kString;
  } else if constexpr (std::is_same_v<T, Duration>) {
    return &kDuration;
  } else if constexpr (std::is_same_v<T, Value>) {
    return &kValue;
  } else if constexpr (std::is_same_v<T, Object>) {
    return &kObject;
  } else if constexpr (HasOwnRecordType<T>::value) {
    return &RecordType<T>::kInfo;
  } else {
    return &Info<T>::kInfo;
  }
}

template <class X>
struct Info<std::vector<X>> {
  using C = std::vector<X>;
  static std::size_t count(const void* c) { return static_cast<const C*>(c)->size(); }
  static void clear(void* c) { static_cast<C*>(c)->clear(); }
  static const void* at(const void* c, std::size_t i) { return &(*static_cast<const C*>(c))[i]; }
  static void* resize(void* c, std::size_t n) {
    auto* v = static_cast<C*>(c);
    v->resize(n);
    return v->data();
  }
  static constexpr TypeInfo kInfo{.Kind = TypeKind::kList,
                                  .Name = "",
                                  .Elem = infoOf<X>(),
                                  .Count = &count,
                                  .Clear = &clear,
                                  .At = &at,
                                  .Resize = &resize};
};

template <class X>
struct Info<std::map<std::string, X>> {
  using C = std::map<std::string, X>;
  static std::size_t count(const void* c) { return static_cast<const C*>(c)->size(); }
  static void clear(void* c) { static_cast<C*>(c)->clear(); }
  static void forEach(const void* c, void* state,
                      void (*visit)(void*, const std::string&, const void*)) {
    for (const auto& [k, v] : *static_cast<const C*>(c)) visit(state, k, &v);
  }
  // An entry read again starts from a fresh value, as a new one does.
  static void* insert(void* c, std::string_view key) {
    return &static_cast<C*>(c)->insert_or_assign(std::string(key), X{}).first->second;
  }
  static constexpr TypeInfo kInfo{.Kind = TypeKind::kMap,
                                  .Name = "",
                                  .Elem = infoOf<X>(),
                                  .Count = &count,
                                  .Clear = &clear,
                                  .ForEach = &forEach,
                                  .Insert = &insert};
};

template <class X>
struct Info<std::optional<X>> {
  using C = std::optional<X>;
  static std::size_t count(const void* c) { return static_cast<const C*>(c)->has_value(); }
  static void clear(void* c) { static_cast<C*>(c)->reset(); }
  static const void* at(const void* c, std::size_t) { return &**static_cast<const C*>(c); }
  static void* emplace(void* c, std::size_t) {
    auto* o = static_cast<C*>(c);
    if (!o->has_value()) o->emplace();
    return &**o;
  }
  static constexpr TypeInfo kInfo{.Kind = TypeKind::kOptional,
                                  .Name = "",
                                  .Elem = infoOf<X>(),
                                  .Count = &count,
                                  .Clear = &clear,
                                  .At = &at,
                                  .Resize = &emplace};
};

template <class T>
struct RecordTable {
  using Forms = RecordForms<T>;
  static constexpr auto table() {
    return std::apply(
        [](const auto&... f) {
          return std::array<const FieldDesc*, sizeof...(f)>{static_cast<const FieldDesc*>(&f)...};
        },
        kFields<T>.Items);
  }
  static Value writeJSON(const void* v, const WriteOptions& o) {
    return Forms::WriteJSON(*static_cast<const T*>(v), o);
  }
  static Value writeYAML(const void* v, const WriteOptions& o) {
    return Forms::WriteYAML(*static_cast<const T*>(v), o);
  }
  static Expected<void> readJSON(const Value& in, void* v, ReadContext& c) {
    return Forms::ReadJSON(in, *static_cast<T*>(v), c);
  }
  static Expected<void> readYAML(const YAMLNode& in, void* v, ReadContext& c) {
    return Forms::ReadYAML(in, *static_cast<T*>(v), c);
  }
  static constexpr RecordInfo make() {
    RecordInfo r{kTable};
    if constexpr (requires { &Forms::WriteJSON; }) r.Write[0] = &writeJSON;
    if constexpr (requires { &Forms::WriteYAML; }) r.Write[1] = &writeYAML;
    if constexpr (requires { &Forms::ReadJSON; }) r.ReadJSON = &readJSON;
    if constexpr (requires { &Forms::ReadYAML; }) r.ReadYAML = &readYAML;
    return r;
  }
  static constexpr auto kTable = table();
  static constexpr RecordInfo kRecord = make();
};

template <class T>
struct Info {
  static_assert(kIsRecord<T> || HasCodec<T>::value,
                "a member type needs a field table (base::kFields) or a base::Codec");

  static Value write(const void* v, const WriteOptions& o) {
    return Codec<T>::Write(*static_cast<const T*>(v), o);
  }
  static Expected<void> readJSON(const Value& in, void* v, ReadContext& c) {
    return Codec<T>::ReadJSON(in, *static_cast<T*>(v), c);
  }
  static Expected<void> readYAML(const YAMLNode& in, void* v, ReadContext& c) {
    return Codec<T>::ReadYAML(in, *static_cast<T*>(v), c);
  }
  static bool isEmpty(const void* v) { return Codec<T>::IsEmpty(*static_cast<const T*>(v)); }

  static constexpr TypeInfo make() {
    if constexpr (kIsRecord<T>) {
      return TypeInfo{
          .Kind = TypeKind::kRecord, .Name = "record", .Record = &RecordTable<T>::kRecord};
    } else {
      return TypeInfo{.Kind = TypeKind::kCustom,
                      .Name = Codec<T>::kName,
                      .Write = &write,
                      .ReadJSON = &readJSON,
                      .ReadYAML = &readYAML,
                      .IsEmpty = &isEmpty};
    }
  }
  static constexpr TypeInfo kInfo = make();
};

template <class C, class M>
struct FieldImpl;

template <class C, class M>
struct FieldThunks {
  static const FieldImpl<C, M>& self(const FieldDesc& f) {
    return static_cast<const FieldImpl<C, M>&>(f);
  }
  static void* access(const FieldDesc& f, void* record) {
    return &(static_cast<C*>(record)->*self(f).Ptr);
  }
  static bool hasWriter(const FieldDesc& f, Format fmt) {
    return self(f).Writers[static_cast<int>(fmt)] != nullptr;
  }
  static Value write(const FieldDesc& f, const void* member, const WriteOptions& o) {
    return self(f).Writers[static_cast<int>(o.Fmt)](*static_cast<const M*>(member), o);
  }
  static std::optional<Expected<void>> readJSON(const FieldDesc& f, const Value& in, void* m,
                                                ReadContext& c) {
    if (!self(f).JSONReader) return std::nullopt;
    return self(f).JSONReader(in, *static_cast<M*>(m), c);
  }
  static std::optional<Expected<void>> readYAML(const FieldDesc& f, const YAMLNode& in, void* m,
                                                ReadContext& c) {
    if (!self(f).YAMLReader) return std::nullopt;
    return self(f).YAMLReader(in, *static_cast<M*>(m), c);
  }
  static constexpr FieldHooks kHooks{&hasWriter, &write, &readJSON, &readYAML};
};

template <class C, class M>
struct FieldImpl : FieldDesc {
  M C::*Ptr;
  FieldWriter<M> Writers[2] = {nullptr, nullptr};
  FieldJSONReader<M> JSONReader = nullptr;
  FieldYAMLReader<M> YAMLReader = nullptr;

  constexpr FieldImpl(std::string_view key, M C::*ptr)
      : FieldDesc{key, infoOf<M>(), 0, &FieldThunks<C, M>::access, &FieldThunks<C, M>::kHooks},
        Ptr(ptr) {}

  constexpr FieldImpl with(std::uint16_t flag) const {
    FieldImpl f = *this;
    f.Flags |= flag;
    return f;
  }
  // Left out when empty (false, 0, "", no elements, an absent optional, a record whose fields
  // are all empty); OmitEmpty(format) only in that format.
  constexpr FieldImpl OmitEmpty() const { return with(kOmitEmptyJSON | kOmitEmptyYAML); }
  constexpr FieldImpl OmitEmpty(Format fmt) const {
    return with(fmt == Format::kJSON ? kOmitEmptyJSON : kOmitEmptyYAML);
  }
  constexpr FieldImpl Secret() const { return with(kSecret); }
  constexpr FieldImpl Inline() const { return with(kInline); }
  constexpr FieldImpl Quoted() const { return with(kQuoted); }
  constexpr FieldImpl Unlisted() const { return with(kUnlisted); }
  // Taken from what is read and never written out ("include" in a document).
  constexpr FieldImpl ReadOnly() const { return with(kReadOnly); }
  constexpr FieldImpl WriteWith(Format fmt, FieldWriter<M> w) const {
    FieldImpl f = *this;
    f.Writers[static_cast<int>(fmt)] = w;
    return f;
  }
  constexpr FieldImpl ReadJSONWith(FieldJSONReader<M> r) const {
    FieldImpl f = *this;
    f.JSONReader = r;
    return f;
  }
  constexpr FieldImpl ReadYAMLWith(FieldYAMLReader<M> r) const {
    FieldImpl f = *this;
    f.YAMLReader = r;
    return f;
  }
};

template <class... F>
struct FieldList {
  std::tuple<F...> Items;
};

// Plain code behind the templates below (fields.cpp).
Value WriteAny(const TypeInfo& t, const void* v, const WriteOptions& o);
Expected<void> ReadAnyJSON(const TypeInfo& t, const Value& in, void* v, ReadContext& c);
Expected<void> ReadAnyYAML(const TypeInfo& t, const YAMLNode& in, void* v, ReadContext& c);
Expected<void> FromJSONText(const TypeInfo& t, std::string_view text, void* v);
// The same, with a record's own forms (RecordForms) set aside at the top level.
Value WritePlainAny(const TypeInfo& t, const void* v, const WriteOptions& o);
Expected<void> ReadPlainJSON(const TypeInfo& t, const Value& in, void* v, ReadContext& c);
Expected<void> ReadPlainYAML(const TypeInfo& t, const YAMLNode& in, void* v, ReadContext& c);

}  // namespace fields_detail

template <class C, class M>
constexpr fields_detail::FieldImpl<C, M> Field(std::string_view key, M C::*ptr) {
  return fields_detail::FieldImpl<C, M>(key, ptr);
}

template <class... F>
constexpr fields_detail::FieldList<F...> Fields(F... f) {
  return {std::tuple<F...>(f...)};
}

// The description of a record from its table, for a RecordType kept in a .cpp file.
template <class T>
constexpr TypeInfo RecordTypeOf() {
  return TypeInfo{.Kind = TypeKind::kRecord,
                  .Name = "record",
                  .Record = &fields_detail::RecordTable<T>::kRecord};
}

// The description of T, for walks such as the usage listing and the parameter parser.
template <class T>
constexpr const TypeInfo& TypeOf() {
  return *fields_detail::infoOf<T>();
}

template <class T>
Value ToValue(const T& v, const WriteOptions& o = {}) {
  return fields_detail::WriteAny(TypeOf<T>(), &v, o);
}

// Decodes onto an existing value: members are matched to fields by key exactly, else without
// regard to case; unknown members are ignored; fields not mentioned keep their values.
template <class T>
Expected<void> FromValue(const Value& in, T& into) {
  ReadContext c(Format::kJSON);
  return fields_detail::ReadAnyJSON(TypeOf<T>(), in, &into, c);
}

// The plain reader and writer, for a field's or a record's own form to fall back on: T's own
// form (RecordForms) is set aside, those of its members are not.
template <class T>
Expected<void> ReadPlain(const Value& in, T& into, ReadContext& c) {
  return fields_detail::ReadPlainJSON(TypeOf<T>(), in, &into, c);
}
template <class T>
Expected<void> ReadPlain(const YAMLNode& in, T& into, ReadContext& c) {
  return fields_detail::ReadPlainYAML(TypeOf<T>(), in, &into, c);
}
template <class T>
Value WritePlain(const T& v, const WriteOptions& o) {
  return fields_detail::WritePlainAny(TypeOf<T>(), &v, o);
}

// Records' members in field order, maps' in key order.
template <class T>
std::string ToJSON(const T& v) {
  return WriteJSON(ToValue(v), KeyOrder::kAsHeld);
}

template <class T>
Expected<void> FromJSON(std::string_view text, T& into) {
  return fields_detail::FromJSONText(TypeOf<T>(), text, &into);
}

// The dotted keys of every listed field below t, in declaration order: a record's own keys
// followed by those of its members ("client_options.identity.oid"); inline members add no
// component, and lists, maps and scalars are one key each. Unlisted fields are left out.
struct ListedKey {
  std::string Path;
  const FieldDesc* Field;
};
std::vector<ListedKey> ListKeys(const TypeInfo& t, std::string_view prefix = {});

// Whether a key names a credential wherever it appears ("password", "api_key", ...), so that
// masking covers records and maps whose fields are not marked Secret.
bool IsCredentialKey(std::string_view key);

}  // namespace base
