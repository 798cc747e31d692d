#include "lib/vrxclient/wire.h"

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/json.h"

namespace vrxclient::protocol {
namespace {

void putByte(std::string& out, uint8_t b) { out.push_back(static_cast<char>(b)); }

void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) putByte(out, static_cast<uint8_t>(v >> (8 * i)));
}

void putFixedU64(std::string& out, uint64_t v) {
  putByte(out, 0xcf);
  putBE(out, v, 8);
}

void putUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    putByte(out, static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    putByte(out, 0xcc), putBE(out, v, 1);
  } else if (v <= 0xffff) {
    putByte(out, 0xcd), putBE(out, v, 2);
  } else if (v <= 0xffffffff) {
    putByte(out, 0xce), putBE(out, v, 4);
  } else {
    putFixedU64(out, v);
  }
}

void putInt(std::string& out, int64_t v) {
  if (v >= 0) return putUint(out, static_cast<uint64_t>(v));
  if (v >= -32) {
    putByte(out, static_cast<uint8_t>(v));
  } else if (v >= INT8_MIN) {
    putByte(out, 0xd0), putBE(out, static_cast<uint64_t>(v), 1);
  } else if (v >= INT16_MIN) {
    putByte(out, 0xd1), putBE(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    putByte(out, 0xd2), putBE(out, static_cast<uint64_t>(v), 4);
  } else {
    putByte(out, 0xd3), putBE(out, static_cast<uint64_t>(v), 8);
  }
}

void putStr(std::string& out, std::string_view s) {
  const size_t n = s.size();
  if (n < 32) {
    putByte(out, static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    putByte(out, 0xd9), putBE(out, n, 1);
  } else if (n <= 0xffff) {
    putByte(out, 0xda), putBE(out, n, 2);
  } else {
    putByte(out, 0xdb), putBE(out, n, 4);
  }
  out.append(s);
}

void putBin(std::string& out, const std::vector<uint8_t>& b) {
  const size_t n = b.size();
  if (n <= 0xff) {
    putByte(out, 0xc4), putBE(out, n, 1);
  } else if (n <= 0xffff) {
    putByte(out, 0xc5), putBE(out, n, 2);
  } else {
    putByte(out, 0xc6), putBE(out, n, 4);
  }
  out.append(reinterpret_cast<const char*>(b.data()), n);
}

void putContainer(std::string& out, size_t n, uint8_t fix, uint8_t c16, uint8_t c32) {
  if (n < 16) {
    putByte(out, static_cast<uint8_t>(fix | n));
  } else if (n <= 0xffff) {
    putByte(out, c16), putBE(out, n, 2);
  } else {
    putByte(out, c32), putBE(out, n, 4);
  }
}

void putMapHeader(std::string& out, size_t n) { putContainer(out, n, 0x80, 0xde, 0xdf); }

void putValue(std::string& out, const boost::json::value& v);

void putObject(std::string& out, const boost::json::object& o) {
  putMapHeader(out, o.size());
  for (const auto& kv : o) {
    putStr(out, kv.key());
    putValue(out, kv.value());
  }
}

void putValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return putByte(out, 0xc0);
    case boost::json::kind::bool_:
      return putByte(out, v.get_bool() ? 0xc3 : 0xc2);
    case boost::json::kind::int64:
      return putInt(out, v.get_int64());
    case boost::json::kind::uint64:
      return putUint(out, v.get_uint64());
    case boost::json::kind::double_: {
      uint64_t bits;
      const double d = v.get_double();
      std::memcpy(&bits, &d, sizeof bits);
      putByte(out, 0xcb);
      return putBE(out, bits, 8);
    }
    case boost::json::kind::string:
      return putStr(out, v.get_string());
    case boost::json::kind::array:
      putContainer(out, v.get_array().size(), 0x90, 0xdc, 0xdd);
      for (const auto& e : v.get_array()) putValue(out, e);
      return;
    case boost::json::kind::object:
      return putObject(out, v.get_object());
  }
}

// Writes one record's members in their declared order; maps inside are written sorted.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    base::AppendJSONString(out_, key);
    out_.push_back(':');
    return out_;
  }
  void Text(std::string_view key, std::string_view v) { base::AppendJSONString(Key(key), v); }
  void TextIfSet(std::string_view key, std::string_view v) {
    if (!v.empty()) Text(key, v);
  }
  void Value(std::string_view key, const boost::json::value& v) { base::AppendJSON(Key(key), v); }
  template <class T>
  void ValueIfSet(std::string_view key, const T& v) {
    if (!v.empty()) Value(key, boost::json::value_from(v));
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendIndex(std::string& out, const IndexDescriptor& d) {
  ObjectWriter w(out);
  w.ValueIfSet("events_included", d.EventsIncluded);
  w.ValueIfSet("events_excluded", d.EventsExcluded);
  w.Text("path", d.Path);
  w.TextIfSet("regexp", d.Regexp);
  w.Text("index_type", d.IndexType);
}

template <class T, class F>
void appendList(std::string& out, const std::vector<T>& items, F&& each) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    each(out, items[i]);
  }
  out.push_back(']');
}

// Reads an unsigned member the way a typed decoder does: absent or null is 0, anything that is
// not a whole number from 0 to 2^64-1 is refused.
base::Expected<uint64_t> readUint(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return uint64_t{0};
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return base::Errorf("json: cannot unmarshal {} into ControlMessage.{} of type uint64",
                      v->is_number() ? "number" : "value", key);
}

base::Expected<std::string> readString(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Errorf("json: cannot unmarshal value into ControlMessage.{} of type string", key);
  }
  return std::string(v->get_string());
}

}  // namespace

void AppendMessagePack(const DataMessage& m, std::string& out) {
  const size_t n = 1 + m.AckRequested + !m.TextPayload.empty() + !m.JsonPayload.empty() +
                   !m.BinaryPayload.empty() + !m.BundlePayload.empty() +
                   !m.CompressedBundlePayload.empty() + !m.EventType.empty() +
                   (m.TimestampMs != 0) + !m.ThisAtom.empty() + !m.ParentAtom.empty() +
                   !m.TargetAtom.empty() + !m.InvestigationID.empty();
  putMapHeader(out, n);
  putStr(out, "x");
  putFixedU64(out, m.SeqNum);
  if (m.AckRequested) putStr(out, "a"), putByte(out, 0xc3);
  if (!m.TextPayload.empty()) putStr(out, "t"), putStr(out, m.TextPayload);
  if (!m.JsonPayload.empty()) putStr(out, "j"), putObject(out, m.JsonPayload);
  if (!m.BinaryPayload.empty()) putStr(out, "b"), putStr(out, m.BinaryPayload);
  if (!m.BundlePayload.empty()) putStr(out, "o"), putBin(out, m.BundlePayload);
  if (!m.CompressedBundlePayload.empty()) putStr(out, "p"), putBin(out, m.CompressedBundlePayload);
  if (!m.EventType.empty()) putStr(out, "e"), putStr(out, m.EventType);
  if (m.TimestampMs != 0) putStr(out, "s"), putFixedU64(out, m.TimestampMs);
  if (!m.ThisAtom.empty()) putStr(out, "this"), putStr(out, m.ThisAtom);
  if (!m.ParentAtom.empty()) putStr(out, "parent"), putStr(out, m.ParentAtom);
  if (!m.TargetAtom.empty()) putStr(out, "target"), putStr(out, m.TargetAtom);
  if (!m.InvestigationID.empty()) putStr(out, "inv"), putStr(out, m.InvestigationID);
}

void AppendMappingJSON(std::string& out, const MappingDescriptor& m) {
  ObjectWriter w(out);
  w.TextIfSet("events_path", m.EventsPath);
  w.TextIfSet("parsing_re", m.ParsingRE);
  w.ValueIfSet("parsing_grok", m.ParsingGrok);
  w.TextIfSet("sensor_key_path", m.SensorKeyPath);
  w.TextIfSet("sensor_identity_type", m.SensorIdentityType);
  w.TextIfSet("sensor_hostname_path", m.SensorHostnamePath);
  w.TextIfSet("event_type_path", m.EventTypePath);
  w.TextIfSet("event_time_path", m.EventTimePath);
  w.TextIfSet("event_time_timezone", m.EventTimeTimezone);
  w.TextIfSet("investigation_id_path", m.InvestigationIDPath);
  if (m.IsRenameOnly) w.Value("rename_only", true);
  if (!m.Mappings.empty()) {
    appendList(w.Key("mappings"), m.Mappings, [](std::string& out, const FieldMapping& f) {
      ObjectWriter fw(out);
      fw.Text("src_field", f.SourceField);
      fw.Text("dst_field", f.DestinationField);
    });
  }
  if (!m.Transform.empty()) w.Value("transform", m.Transform);
  w.ValueIfSet("drop_fields", m.DropFields);
  w.TextIfSet("sid_replication_path", m.SensorIDReplicationPath);
}

std::string EncodeHeader(const ConnectionHeader& h) {
  std::string out;
  {
    ObjectWriter w(out);
    w.Value("version", h.Version);
    w.Text("oid", h.Oid);
    w.Text("iid", h.InstallationKey);
    w.TextIfSet("host_name", h.Hostname);
    w.Text("platform", h.Platform);
    w.Text("architecture", h.Architecture);
    AppendMappingJSON(w.Key("mapping"), h.Mapping);
    if (!h.Mappings.empty()) appendList(w.Key("mappings"), h.Mappings, AppendMappingJSON);
    w.Text("sensor_seed_key", h.SensorSeedKey);
    w.Value("is_compressed", h.IsCompressed);
    w.Text("data_format", h.DataFormat);
    w.Text("instance_id", h.InstanceID);
    if (!h.Indexing.empty()) appendList(w.Key("indexing"), h.Indexing, appendIndex);
    w.TextIfSet("crash_report", h.CrashReport);
  }
  out.push_back('\n');
  return out;
}

base::Expected<ControlMessage> DecodeControl(std::string_view frame) {
  TRY_ASSIGN(const boost::json::value v, base::ParseJSON(frame));
  if (!v.is_object()) return base::Error("json: cannot unmarshal value into ControlMessage");
  const auto& o = v.get_object();
  ControlMessage m;
  TRY_ASSIGN(m.Verb, readString(o, "v"));
  TRY_ASSIGN(m.SeqNum, readUint(o, "x"));
  TRY_ASSIGN(m.Duration, readUint(o, "dur"));
  TRY_ASSIGN(m.WindowSize, readUint(o, "win"));
  TRY_ASSIGN(m.Error, readString(o, "err"));
  return m;
}

}  // namespace vrxclient::protocol
