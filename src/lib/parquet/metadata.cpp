#include "lib/parquet/metadata.h"

#include "lib/parquet/thrift.h"

namespace parquet {
namespace {

using thrift::Type;

base::Error invalid(const char* what) { return base::Error(what, base::ErrorKind::kInvalid); }

// Reads an integer field of any width into dst.
template <class T>
base::Expected<bool> readInto(thrift::Reader& r, Type t, T& dst) {
  TRY_ASSIGN(const int64_t v, r.ReadInt(t));
  dst = static_cast<T>(v);
  return true;
}

// Reads a list of elements that are structs or strings, calling each(index) per element.
template <class Fn>
base::Expected<void> readList(thrift::Reader& r, Type type, Type want, Fn each) {
  if (type != Type::kList && type != Type::kSet) return invalid("thrift: expected a list");
  TRY_ASSIGN(const auto header, r.ReadListHeader());
  if (header.first != want) {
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
    return false;
  }));
  return unit;
}

base::Expected<void> readTemporal(thrift::Reader& r, LogicalType& lt) {
  return r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    if (id == 1) {
      TRY_ASSIGN(lt.adjustedToUTC, r.ReadBool(t));
      return true;
    }
    if (id == 2 && t == Type::kStruct) {
      TRY_ASSIGN(lt.unit, readTimeUnit(r));
      return true;
    }
    return false;
  });
}

base::Expected<LogicalType> readLogicalType(thrift::Reader& r) {
  LogicalType lt;
  TRY(r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    if (t != Type::kStruct) return false;
    switch (id) {
      case 1:
        lt.kind = LogicalType::kString;
        return false;
      case 2:
        lt.kind = LogicalType::kMap;
        return false;
      case 3:
        lt.kind = LogicalType::kList;
        return false;
      case 4:
        lt.kind = LogicalType::kEnum;
        return false;
      case 5:
        lt.kind = LogicalType::kDecimal;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          if (f == 1) {
            return readInto(r, ft, lt.scale);
          }
          if (f == 2) {
            return readInto(r, ft, lt.precision);
          }
          return false;
        }));
        return true;
      case 6:
        lt.kind = LogicalType::kDate;
        return false;
      case 7:
        lt.kind = LogicalType::kTime;
        TRY(readTemporal(r, lt));
        return true;
      case 8:
        lt.kind = LogicalType::kTimestamp;
        TRY(readTemporal(r, lt));
        return true;
      case 10:
        lt.kind = LogicalType::kInteger;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          if (f == 1) {
            return readInto(r, ft, lt.bitWidth);
          }
          if (f == 2) {
            TRY_ASSIGN(lt.isSigned, r.ReadBool(ft));
            return true;
          }
          return false;
        }));
        return true;
      case 11:
        lt.kind = LogicalType::kUnknown;
        return false;
      case 12:
        lt.kind = LogicalType::kJSON;
        return false;
      case 13:
        lt.kind = LogicalType::kBSON;
        return false;
      case 14:
        lt.kind = LogicalType::kUUID;
        return false;
      case 15:
        lt.kind = LogicalType::kFloat16;
        return false;
      default:
        lt.kind = LogicalType::kOther;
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
        if (v < 0 || v > 7) return invalid("unknown physical type");
        e.type = static_cast<PhysicalType>(v);
        return true;
      }
      case 2:
        return readInto(r, t, e.typeLength);
      case 3: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        if (v < 0 || v > 2) return invalid("unknown repetition type");
        e.repetition = static_cast<Repetition>(v);
        return true;
      }
      case 4: {
        if (t != Type::kBinary) return false;
        TRY_ASSIGN(const std::string_view s, r.ReadBinary());
        e.name = s;
        return true;
      }
      case 5:
        return readInto(r, t, e.numChildren);
      case 6: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        e.converted = (v >= 0 && v <= 21) ? static_cast<ConvertedType>(v) : ConvertedType::kNone;
        return true;
      }
      case 7:
        return readInto(r, t, e.scale);
      case 8:
        return readInto(r, t, e.precision);
      case 10: {
        if (t != Type::kStruct) return false;
        TRY_ASSIGN(e.logical, readLogicalType(r));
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
        m.type = static_cast<PhysicalType>(v);
        return true;
      }
      case 3:
        TRY(readList(r, t, Type::kBinary, [&]() -> base::Expected<void> {
          TRY_ASSIGN(const std::string_view s, r.ReadBinary());
          m.path.emplace_back(s);
          return {};
        }));
        return true;
      case 4: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        m.codec = static_cast<Codec>(v);
        return true;
      }
      case 5:
        return readInto(r, t, m.numValues);
      case 7:
        return readInto(r, t, m.totalCompressedSize);
      case 9:
        return readInto(r, t, m.dataPageOffset);
      case 11:
        return readInto(r, t, m.dictionaryPageOffset);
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
        bool hasMeta = false;
        ColumnMeta meta;
        TRY(r.ReadStruct([&](int16_t cid, Type ct) -> base::Expected<bool> {
          if (cid == 1 && ct == Type::kBinary) {
            return invalid("column data in another file is not supported");
          }
          if (cid != 3 || ct != Type::kStruct) return false;
          TRY_ASSIGN(meta, readColumnMeta(r));
          hasMeta = true;
          return true;
        }));
        if (!hasMeta) return invalid("column chunk without metadata (encrypted?)");
        g.columns.push_back(std::move(meta));
        return {};
      }));
      return true;
    }
    if (id == 3) {
      TRY_ASSIGN(g.numRows, r.ReadInt(t));
      return true;
    }
    return false;
  }));
  return g;
}

}  // namespace

base::Expected<FileMetaData> ParseFileMetaData(std::string_view bytes) {
  thrift::Reader r(bytes);
  FileMetaData md;
  TRY(r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    switch (id) {
      case 2:
        TRY(readList(r, t, Type::kStruct, [&]() -> base::Expected<void> {
          TRY_ASSIGN(SchemaElement e, readSchemaElement(r));
          md.schema.push_back(std::move(e));
          return {};
        }));
        return true;
      case 3:
        return readInto(r, t, md.numRows);
      case 4:
        TRY(readList(r, t, Type::kStruct, [&]() -> base::Expected<void> {
          TRY_ASSIGN(RowGroup g, readRowGroup(r));
          md.rowGroups.push_back(std::move(g));
          return {};
        }));
        return true;
      default:
        return false;
    }
  }));
  if (md.schema.empty()) return invalid("file metadata without a schema");
  return md;
}

base::Expected<PageHeader> ParsePageHeader(std::string_view bytes, size_t* headerLength) {
  thrift::Reader r(bytes);
  PageHeader h;
  auto readEncoding = [&](Type t, Encoding& e) -> base::Expected<bool> {
    TRY_ASSIGN(const int64_t v, r.ReadInt(t));
    e = static_cast<Encoding>(v);
    return true;
  };
  TRY(r.ReadStruct([&](int16_t id, Type t) -> base::Expected<bool> {
    switch (id) {
      case 1: {
        TRY_ASSIGN(const int64_t v, r.ReadInt(t));
        h.type = static_cast<PageType>(v);
        return true;
      }
      case 2:
        return readInto(r, t, h.uncompressedSize);
      case 3:
        return readInto(r, t, h.compressedSize);
      case 5:  // data page, version 1
        if (t != Type::kStruct) return false;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          if (f == 1) {
            return readInto(r, ft, h.numValues);
          }
          if (f == 2) return readEncoding(ft, h.encoding);
          if (f == 3) return readEncoding(ft, h.defEncoding);
          if (f == 4) return readEncoding(ft, h.repEncoding);
          return false;
        }));
        return true;
      case 7:  // dictionary page
        if (t != Type::kStruct) return false;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          if (f == 1) {
            return readInto(r, ft, h.numValues);
          }
          if (f == 2) return readEncoding(ft, h.encoding);
          return false;
        }));
        return true;
      case 8:  // data page, version 2
        if (t != Type::kStruct) return false;
        TRY(r.ReadStruct([&](int16_t f, Type ft) -> base::Expected<bool> {
          switch (f) {
            case 1:
              return readInto(r, ft, h.numValues);
            case 3:
              return readInto(r, ft, h.numRows);
            case 4:
              return readEncoding(ft, h.encoding);
            case 5:
              return readInto(r, ft, h.defLength);
            case 6:
              return readInto(r, ft, h.repLength);
            case 7: {
              TRY_ASSIGN(h.isCompressed, r.ReadBool(ft));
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
  if (h.compressedSize < 0 || h.uncompressedSize < 0 || h.numValues < 0 || h.defLength < 0 ||
      h.repLength < 0) {
    return invalid("page header with a negative size");
  }
  *headerLength = r.Offset();
  return h;
}

}  // namespace parquet
