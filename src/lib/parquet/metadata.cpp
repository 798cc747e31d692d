/*
 * Decodes the Thrift structs of a footer or a page header into plain structs that own their
 * strings. ReadStruct calls a lambda with each field's id and type; the lambda reads the value and
 * returns true, or leaves it untouched and returns false so that it is skipped. The readers nest
 * in this way from the file down to column chunks and share one reader, so a value must be
 * consumed whole and in order. TRY hands the first error up through the levels. Absent fields keep
 * their struct defaults, so checks for missing parts come after the walk.
 */
#include "lib/parquet/metadata.h"

#include "lib/parquet/thrift.h"

namespace parquet {
namespace {

using thrift::Type;

base::Error invalid(const char* what) { return base::Error(what, base::ErrorKind::kInvalid); }

// Reads an integer field of any width into dst.
template <class T>
base::Expected<bool> readInto(thrift::Reader& r, Type t, T& dst) {
  // The cast also serves optional fields: with T an std::optional<int64_t>, the assignment makes
  // it hold a value, which is how a present DictionaryPageOffset differs from an absent one.
  TRY_ASSIGN(const int64_t v, r.ReadInt(t));
  dst = static_cast<T>(v);
  return true;
}

// Reads a list of elements that are structs or strings, calling each(index) per element.
template <class Fn>
base::Expected<void> readList(thrift::Reader& r, Type type, Type want, Fn each) {
  // Sets are accepted as lists. The function each() gets no argument and must consume exactly one
  // element, or the next would be read from the wrong position.
  if (type != Type::kList && type != Type::kSet) return invalid("thrift: expected a list");
  TRY_ASSIGN(const auto header, r.ReadListHeader());
  if (header.first != want) {
    // Elements of another type are passed over one by one, to bring the reader to the next field.
    // The caller then sees an empty list, not an error.
    for (uint32_t i = 0; i < header.second; ++i) TRY(r.Skip(header.first));
    return {};
  }
  for (uint32_t i = 0; i < header.second; ++i) TRY(each());
  return {};
}

base::Expected<TimeUnit> readTimeUnit(thrift::Reader& r) {
  TimeUnit unit = TimeUnit::kMillis;
  TRY(r.ReadStruct([&](int16_t id, Type) -> base::Expected<bool> {
    if (id == 1)
      unit = TimeUnit::kMillis;
    else if (id == 2)
      unit = TimeUnit::kMicros;
    else if (id == 3)
      unit = TimeUnit::kNanos;
    // The unit is a union of structs in which the field id alone carries the choice, so the struct
    // itself can be skipped. With no known id, milliseconds stay.
    return false;
  }));
  return unit;
}

base::Expected<void> readTemporal(thrift::Reader& r, LogicalType& lt) {
  return r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    if (id == 1) {
      TRY_ASSIGN(lt.AdjustedToUTC, r.ReadBool(t));
      return true;
    }
    if (id == 2 && t == Type::kStruct) {
      TRY_ASSIGN(lt.Unit, readTimeUnit(r));
      return true;
    }
    return false;
  });
}

// Reads a union: the id of the member present gives the kind. Members without parameters return
// false after setting it, so their struct is skipped; decimal, time, timestamp and integer read
// their parameters and return true.
base::Expected<LogicalType> readLogicalType(thrift::Reader& r) {
  LogicalType lt;
  TRY(r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    // The kind stays kNone here, so ValueFormat still consults the converted type.
    if (t != Type::kStruct) return false;
    switch (id) {
      case 1:
        lt.Kind = LogicalType::kString;
        return false;
      case 2:
        lt.Kind = LogicalType::kMap;
        return false;
      case 3:
        lt.Kind = LogicalType::kList;
        return false;
      case 4:
        lt.Kind = LogicalType::kEnum;
        return false;
      case 5:
        lt.Kind = LogicalType::kDecimal;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          if (f == 1) {
            return readInto(r, ft, lt.Scale);
          }
          if (f == 2) {
            return readInto(r, ft, lt.Precision);
          }
          return false;
        }));
        return true;
      case 6:
        lt.Kind = LogicalType::kDate;
        return false;
      case 7:
        lt.Kind = LogicalType::kTime;
        TRY(readTemporal(r, lt));
        return true;
      case 8:
        lt.Kind = LogicalType::kTimestamp;
        TRY(readTemporal(r, lt));
        return true;
      case 10:
        lt.Kind = LogicalType::kInteger;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          if (f == 1) {
            return readInto(r, ft, lt.BitWidth);
          }
          if (f == 2) {
            // ValueFormat goes by this flag alone and not by the bit width. If the field is
            // absent, the default keeps the integer signed.
            TRY_ASSIGN(lt.IsSigned, r.ReadBool(ft));
            return true;
          }
          return false;
        }));
        return true;
      case 11:
        lt.Kind = LogicalType::kUnknown;
        return false;
      case 12:
        lt.Kind = LogicalType::kJSON;
        return false;
      case 13:
        lt.Kind = LogicalType::kBSON;
        return false;
      case 14:
        lt.Kind = LogicalType::kUUID;
        return false;
      case 15:
        lt.Kind = LogicalType::kFloat16;
        return false;
      default:
        // Differs from kNone: ValueFormat stops at kOther and does not try the converted type, so
        // the value appears as its number or as Base64.
        lt.Kind = LogicalType::kOther;
        return false;
    }
  }));
  return lt;
}

base::Expected<SchemaElement> readSchemaElement(thrift::Reader& r) {
  SchemaElement e;
  TRY(r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    switch (id) {
      case 1: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        // The physical type says how the bytes are laid out, so a number outside the enum is an
        // error. If the field is absent, Type stays empty, which marks a group.
        if (v < 0 || v > 7) return invalid("unknown physical type");
        e.Type = static_cast<PhysicalType>(v);
        return true;
      }
      case 2:
        return readInto(r, t, e.TypeLength);
      case 3: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        if (v < 0 || v > 2) return invalid("unknown repetition type");
        e.RepetitionType = static_cast<Repetition>(v);
        return true;
      }
      case 4: {
        if (t != Type::kBinary) return false;
        TRY_ASSIGN(const std::string_view s, r.ReadBinary());
        // The name is copied from the view into a string, so the element does not depend on the
        // input bytes.
        e.Name = s;
        return true;
      }
      case 5:
        return readInto(r, t, e.NumChildren);
      case 6: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        // An unknown annotation only affects how values are shown, so it is dropped rather than
        // refused: 22 becomes kNone, and the column is written by its physical type.
        e.Converted = (v >= 0 && v <= 21) ? static_cast<ConvertedType>(v) : ConvertedType::kNone;
        return true;
      }
      case 7:
        return readInto(r, t, e.Scale);
      case 8:
        return readInto(r, t, e.Precision);
      case 10: {
        if (t != Type::kStruct) return false;
        TRY_ASSIGN(e.Logical, readLogicalType(r));
        return true;
      }
      default:
        return false;
    }
  }));
  return e;
}

base::Expected<ColumnMeta> readColumnMeta(thrift::Reader& r) {
  ColumnMeta m;
  TRY(r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    switch (id) {
      case 1: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        if (v < 0 || v > 7) return invalid("unknown physical type");
        m.Type = static_cast<PhysicalType>(v);
        return true;
      }
      case 3:
        TRY(readList(r, t, Type::kBinary, [&]() -> base::Expected<void> {
          TRY_ASSIGN(const std::string_view s, r.ReadBinary());
          // The path arrives as one string per level and is collected in file order, each part
          // copied.
          m.Path.emplace_back(s);
          return {};
        }));
        return true;
      case 4: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        // An unknown codec is kept as its number and does not fail the footer here. Codec has
        // int32_t as its fixed underlying type, so it can hold a number that has no name.
        m.Compression = static_cast<Codec>(v);
        return true;
      }
      case 5:
        return readInto(r, t, m.NumValues);
      case 7:
        return readInto(r, t, m.TotalCompressedSize);
      case 9:
        return readInto(r, t, m.DataPageOffset);
      case 11:
        return readInto(r, t, m.DictionaryPageOffset);
      default:
        return false;
    }
  }));
  return m;
}

base::Expected<RowGroup> readRowGroup(thrift::Reader& r) {
  RowGroup g;
  TRY(r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    if (id == 1) {
      TRY(readList(r, t, Type::kStruct, [&]() -> base::Expected<void> {
        // Tells a decoded ColumnMeta from the default one, which would otherwise pass for a
        // boolean column at offset 0. Both variables are local to the element, so nothing carries
        // over from the chunk before.
        bool hasMeta = false;
        ColumnMeta meta;
        TRY(r.ReadStruct([&](int16_t cid, Type ct) -> base::Expected<bool> {
          // A file path means that the offsets count from the start of some other file, so they
          // must not be applied to this one.
          if (cid == 1 && ct == Type::kBinary) {
            return invalid("column data in another file is not supported");
          }
          if (cid != 3 || ct != Type::kStruct) return false;
          TRY_ASSIGN(meta, readColumnMeta(r));
          hasMeta = true;
          return true;
        }));
        if (!hasMeta) return invalid("column chunk without metadata (encrypted?)");
        // Order matters: File pairs the chunk at an index with the schema leaf at the same index.
        g.Columns.push_back(std::move(meta));
        return {};
      }));
      return true;
    }
    if (id == 3) {
      TRY_ASSIGN(g.NumRows, r.ReadInt(t));
      return true;
    }
    return false;
  }));
  return g;
}

}  // namespace

// Takes exactly the footer's Thrift bytes, without the length and signature after them. Row counts
// are stored as the file claims them; File::AppendJSONLines refuses a negative count in a row
// group.
base::Expected<FileMetaData> ParseFileMetaData(std::string_view bytes) {
  thrift::Reader r(bytes);
  FileMetaData md;
  TRY(r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    switch (id) {
      case 2:
        TRY(readList(r, t, Type::kStruct, [&]() -> base::Expected<void> {
          TRY_ASSIGN(SchemaElement e, readSchemaElement(r));
          // The schema tree arrives as a flat list, with NumChildren telling how many children an
          // element has, so the order must be kept.
          md.Schema.push_back(std::move(e));
          return {};
        }));
        return true;
      case 3:
        return readInto(r, t, md.NumRows);
      case 4:
        TRY(readList(r, t, Type::kStruct, [&]() -> base::Expected<void> {
          TRY_ASSIGN(RowGroup g, readRowGroup(r));
          md.RowGroups.push_back(std::move(g));
          return {};
        }));
        return true;
      default:
        return false;
    }
  }));
  // Also catches a schema list whose elements are not structs, since readList skips those and
  // leaves the vector empty.
  if (md.Schema.empty()) return invalid("file metadata without a schema");
  return md;
}

// The header's length is not known beforehand, so bytes may run on into the page data; the
// reader's offset after the struct gives it. On an error *headerLength is left as it was.
base::Expected<PageHeader> ParsePageHeader(std::string_view bytes, size_t* headerLength) {
  thrift::Reader r(bytes);
  PageHeader h;
  // Captures the reader by reference, so it moves the same position as the struct walk around it.
  // Numbers without a name in Encoding are kept and not refused.
  auto readEncoding = [&](Type t, Encoding& e) -> base::Expected<bool> {
    TRY_ASSIGN(const int64_t v, r.ReadInt(t));
    e = static_cast<Encoding>(v);
    return true;
  };
  TRY(r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    switch (id) {
      case 1: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        // The page type and the nested header are separate fields and are not compared here. A
        // page with none of the three headers read below keeps NumValues at 0.
        h.Type = static_cast<PageType>(v);
        return true;
      }
      case 2:
        return readInto(r, t, h.UncompressedSize);
      case 3:
        return readInto(r, t, h.CompressedSize);
      case 5:  // data page, version 1
        if (t != Type::kStruct) return false;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          if (f == 1) {
            return readInto(r, ft, h.NumValues);
          }
          if (f == 2) return readEncoding(ft, h.ValueEncoding);
          if (f == 3) return readEncoding(ft, h.DefEncoding);
          if (f == 4) return readEncoding(ft, h.RepEncoding);
          return false;
        }));
        return true;
      case 7:  // dictionary page
        if (t != Type::kStruct) return false;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          // The dictionary's entry count and encoding share their fields with the data pages, so
          // h.Type is needed to tell what NumValues counts.
          if (f == 1) {
            return readInto(r, ft, h.NumValues);
          }
          if (f == 2) return readEncoding(ft, h.ValueEncoding);
          return false;
        }));
        return true;
      case 8:  // data page, version 2
        if (t != Type::kStruct) return false;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          switch (f) {
            case 1:
              return readInto(r, ft, h.NumValues);
            case 3:
              return readInto(r, ft, h.NumRows);
            case 4:
              return readEncoding(ft, h.ValueEncoding);
            case 5:
              return readInto(r, ft, h.DefLength);
            case 6:
              return readInto(r, ft, h.RepLength);
            case 7: {
              // If the field is absent, the default of true stands and the values count as
              // compressed.
              TRY_ASSIGN(h.IsCompressed, r.ReadBool(ft));
              return true;
            }
            default:
              return false;
          }
        }));
        return true;
      default:
        return false;
    }
  }));
  // These fields are signed in the file. Refusing negative ones here keeps them from turning into
  // huge lengths when converted to an unsigned size.
  if (h.CompressedSize < 0 || h.UncompressedSize < 0 || h.NumValues < 0 || h.DefLength < 0 ||
      h.RepLength < 0) {
    return invalid("page header with a negative size");
  }
  *headerLength = r.Offset();
  return h;
}

}  // namespace parquet
