/*
 * Reads Thrift's compact protocol from bytes in memory, moving pos_ forward as values are
 * consumed. ReadStruct decodes field headers and hands each to a callback, which reads the value
 * with the other Read functions or returns false to have it skipped. Skipping a struct goes back
 * through ReadStruct, so the two recurse into each other, and kMaxDepth bounds both.
 */
#include "lib/parquet/thrift.h"

namespace parquet::thrift {
namespace {

// Metadata nests a handful of levels; anything deeper is hostile.
constexpr int kMaxDepth = 32;

base::Error truncated() {
  return base::Error("thrift: truncated input", base::ErrorKind::kInvalid);
}

// Undoes zigzag, where 0, 1, 2, 3 stand for 0, -1, 1, -2.
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Accepts 0, the stop marker, too, so callers that cannot take it test for it themselves.
bool validType(uint8_t t) { return t <= static_cast<uint8_t>(Type::kStruct); }

}  // namespace

base::Expected<uint64_t> Reader::readVarint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return truncated();
    const auto b = static_cast<uint8_t>(data_[pos_++]);
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return base::Error("thrift: varint too long", base::ErrorKind::kInvalid);
}

// The callback may return false only if it has not touched the value, since skip then starts at
// pos_. Once depth_ is raised, every exit lowers it again for the enclosing struct.
base::Expected<void> Reader::ReadStruct(const FieldFn& field) {
  if (depth_ >= kMaxDepth)
    return base::Error("thrift: nested too deeply", base::ErrorKind::kInvalid);
  ++depth_;
  int16_t last = 0;
  for (;;) {
    if (pos_ >= data_.size()) {
      --depth_;
      return truncated();
    }
    const auto b = static_cast<uint8_t>(data_[pos_++]);
    const uint8_t t = b & 0x0F;
    if (t == 0) break;
    if (!validType(t)) {
      --depth_;
      return base::Error("thrift: unknown field type", base::ErrorKind::kInvalid);
    }
    int16_t id;
    // The high four bits are the step from the previous id: after field 1, byte 0x25 means field 3
    // of type 5. Step 0 says that the id itself follows as a zigzag varint.
    if ((b >> 4) != 0) {
      id = static_cast<int16_t>(last + (b >> 4));
    } else {
      auto v = readVarint();
      if (!v) {
        --depth_;
        return std::move(v).error();
      }
      id = static_cast<int16_t>(unzigzag(*v));
    }
    last = id;
    auto handled = field(id, static_cast<Type>(t));
    if (handled && !*handled) {
      auto s = skip(static_cast<Type>(t), depth_);
      if (!s) handled = std::move(s).error();
    }
    if (!handled) {
      --depth_;
      return std::move(handled).error();
    }
  }
  --depth_;
  return {};
}

// A boolean field carries its value in its type code, so no input is consumed.
base::Expected<bool> Reader::ReadBool(Type type) {
  if (type == Type::kTrue) return true;
  if (type == Type::kFalse) return false;
  return base::Error("thrift: expected a boolean", base::ErrorKind::kInvalid);
}

base::Expected<int64_t> Reader::ReadI64() {
  TRY_ASSIGN(const uint64_t v, readVarint());
  return unzigzag(v);
}

base::Expected<int64_t> Reader::ReadInt(Type type) {
  switch (type) {
    case Type::kByte: {
      if (pos_ >= data_.size()) return truncated();
      // A byte is stored raw, not as a varint; int8_t keeps its sign, so 0xFF is -1.
      return static_cast<int8_t>(data_[pos_++]);
    }
    case Type::kI16:
    case Type::kI32:
    case Type::kI64:
      return ReadI64();
    default:
      return base::Error("thrift: expected an integer", base::ErrorKind::kInvalid);
  }
}

base::Expected<std::string_view> Reader::ReadBinary() {
  TRY_ASSIGN(const uint64_t n, readVarint());
  // Comparing with what remains, instead of adding n to pos_, keeps a huge n from wrapping. The
  // view returned points into the input and lives no longer than those bytes.
  if (n > data_.size() - pos_) return truncated();
  std::string_view s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

base::Expected<std::pair<Type, uint32_t>> Reader::ReadListHeader() {
  if (pos_ >= data_.size()) return truncated();
  const auto b = static_cast<uint8_t>(data_[pos_++]);
  uint64_t n = b >> 4;
  // Counts up to 14 fit in the header: 0x35 is three elements of type 5. 15 means that a varint
  // holds the count, so F5 14 announces twenty.
  if (n == 15) {
    TRY_ASSIGN(n, readVarint());
  }
  const uint8_t t = b & 0x0F;
  if (!validType(t) || t == 0)
    return base::Error("thrift: unknown element type", base::ErrorKind::kInvalid);
  // Every element takes at least one byte, so a count beyond the rest of the input is a lie.
  if (n > data_.size() - pos_) return truncated();
  return std::pair{static_cast<Type>(t), static_cast<uint32_t>(n)};
}

base::Expected<void> Reader::Skip(Type type) { return skip(type, depth_); }

// Lists and maps recurse without touching depth_, so their nesting travels in the depth argument.
base::Expected<void> Reader::skip(Type type, int depth) {
  if (depth >= kMaxDepth)
    return base::Error("thrift: nested too deeply", base::ErrorKind::kInvalid);
  switch (type) {
    case Type::kTrue:
    case Type::kFalse:
      return {};
    case Type::kByte:
      if (pos_ >= data_.size()) return truncated();
      ++pos_;
      return {};
    case Type::kI16:
    case Type::kI32:
    case Type::kI64:
      TRY(readVarint());
      return {};
    case Type::kDouble:
      if (data_.size() - pos_ < 8) return truncated();
      pos_ += 8;
      return {};
    case Type::kBinary:
      TRY(ReadBinary());
      return {};
    case Type::kList:
    case Type::kSet: {
      TRY_ASSIGN(const auto header, ReadListHeader());
      for (uint32_t i = 0; i < header.second; ++i) {
        // Booleans inside a list take a byte each.
        if (header.first == Type::kTrue || header.first == Type::kFalse) {
          TRY(skip(Type::kByte, depth + 1));
        } else {
          TRY(skip(header.first, depth + 1));
        }
      }
      return {};
    }
    case Type::kMap: {
      TRY_ASSIGN(const uint64_t n, readVarint());
      // An empty map is its zero count alone, with no type byte after it.
      if (n == 0) return {};
      if (pos_ >= data_.size() || n > data_.size() - pos_) return truncated();
      const auto kv = static_cast<uint8_t>(data_[pos_++]);
      const uint8_t k = kv >> 4, v = kv & 0x0F;
      if (!validType(k) || !validType(v) || k == 0 || v == 0) {
        return base::Error("thrift: unknown map type", base::ErrorKind::kInvalid);
      }
      // Codes 1 and 2 are the booleans, which take a byte each as map keys or values.
      auto one = [&](uint8_t t) {
        return skip(t <= 2 ? Type::kByte : static_cast<Type>(t), depth + 1);
      };
      for (uint64_t i = 0; i < n; ++i) {
        TRY(one(k));
        TRY(one(v));
      }
      return {};
    }
    case Type::kStruct: {
      // ReadStruct counts nesting in depth_, so it is lent the local depth, and the old value
      // comes back on success and failure alike. The callback declines each field, which makes
      // ReadStruct skip it.
      const int saved = depth_;
      depth_ = depth + 1;
      auto r = ReadStruct([](int16_t, Type) -> base::Expected<bool> { return false; });
      depth_ = saved;
      return r;
    }
    case Type::kStop:
      break;
  }
  return base::Error("thrift: unknown field type", base::ErrorKind::kInvalid);
}

}  // namespace parquet::thrift
