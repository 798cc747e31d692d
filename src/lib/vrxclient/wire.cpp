#include "lib/vrxclient/wire.h"

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/msgpack.h"

namespace vrxclient::protocol {
namespace {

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

}  // namespace

namespace {

// Writes msgpack into room already made: the loop thread encodes every record it sends, and
// a capacity check and call per member cost more than the copy of a short text.
class PackInto {
 public:
  explicit PackInto(char* p) : p_(p) {}
  char* End() const { return p_; }
  void Byte(char c) { *p_++ = c; }
  void BE(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
      p_[i] = static_cast<char>(v & 0xFF);
      v >>= 8;
    }
    p_ += bytes;
  }
  void Uint64Full(uint64_t v) {
    Byte('\xcf');
    BE(v, 8);
  }
  void MapHeader(uint32_t n) {  // at most 15 members
    Byte(static_cast<char>(0x80 | n));
  }
  void Str(std::string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    if (n <= 31) {
      Byte(static_cast<char>(0xa0 | n));
    } else if (n <= 0xFF) {
      Byte('\xd9');
      BE(n, 1);
    } else if (n <= 0xFFFF) {
      Byte('\xda');
      BE(n, 2);
    } else {
      Byte('\xdb');
      BE(n, 4);
    }
    copy(s);
  }
  void Bin(std::string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    if (n <= 0xFF) {
      Byte('\xc4');
      BE(n, 1);
    } else if (n <= 0xFFFF) {
      Byte('\xc5');
      BE(n, 2);
    } else {
      Byte('\xc6');
      BE(n, 4);
    }
    copy(s);
  }

 private:
  void copy(std::string_view s) {
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  char* p_;
};

}  // namespace

void AppendMessagePack(const DataMessage& m, std::string& out, bool forceAck) {
  const bool ack = m.AckRequested || forceAck;
  const uint32_t n = 1 + ack + !m.TextPayload.empty() + !m.JsonPayload.empty() +
                     !m.BinaryPayload.empty() + !m.BundlePayload.empty() +
                     !m.CompressedBundlePayload.empty() + !m.EventType.empty() +
                     (m.TimestampMs != 0) + !m.ThisAtom.empty() + !m.ParentAtom.empty() +
                     !m.TargetAtom.empty() + !m.InvestigationID.empty();
  // Room for the whole record at once: a large payload followed by the few bytes after it
  // would otherwise make the buffer grow a second time, to twice its size. 128 bytes cover
  // the keys, the length headers and the two numbers.
  const size_t room = 128 + m.TextPayload.size() + m.BinaryPayload.size() + m.BundlePayload.size() +
                      m.CompressedBundlePayload.size() + m.EventType.size() + m.ThisAtom.size() +
                      m.ParentAtom.size() + m.TargetAtom.size() + m.InvestigationID.size();
  const size_t start = out.size();
  if (m.JsonPayload.empty()) {
    out.resize(start + room);
    PackInto w(out.data() + start);
    auto str = [&](std::string_view key, std::string_view v) {
      if (!v.empty()) w.Str(key), w.Str(v);
    };
    auto bin = [&](std::string_view key, const std::vector<uint8_t>& v) {
      if (!v.empty()) {
        w.Str(key);
        w.Bin(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
      }
    };
    w.MapHeader(n);
    w.Str("x");
    w.Uint64Full(m.SeqNum);
    if (ack) w.Str("a"), w.Byte('\xc3');
    str("t", m.TextPayload);
    str("b", m.BinaryPayload);
    bin("o", m.BundlePayload);
    bin("p", m.CompressedBundlePayload);
    str("e", m.EventType);
    if (m.TimestampMs != 0) w.Str("s"), w.Uint64Full(m.TimestampMs);
    str("this", m.ThisAtom);
    str("parent", m.ParentAtom);
    str("target", m.TargetAtom);
    str("inv", m.InvestigationID);
    out.resize(static_cast<size_t>(w.End() - out.data()));
    return;
  }
  out.reserve(start + room);
  base::MsgpackWriter w(out);
  auto str = [&](std::string_view key, std::string_view v) {
    if (!v.empty()) w.Str(key), w.Str(v);
  };
  auto bin = [&](std::string_view key, const std::vector<uint8_t>& v) {
    if (!v.empty()) {
      w.Str(key);
      w.Bin(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    }
  };
  w.MapHeader(n);
  w.Str("x");
  w.Uint64Full(m.SeqNum);
  if (ack) w.Str("a"), w.Bool(true);
  str("t", m.TextPayload);
  if (!m.JsonPayload.empty()) {
    w.Str("j");
    w.MapHeader(static_cast<uint32_t>(m.JsonPayload.size()));
    for (const auto& kv : m.JsonPayload) {
      w.Str(kv.key());
      w.Write(kv.value());
    }
  }
  str("b", m.BinaryPayload);
  bin("o", m.BundlePayload);
  bin("p", m.CompressedBundlePayload);
  str("e", m.EventType);
  if (m.TimestampMs != 0) w.Str("s"), w.Uint64Full(m.TimestampMs);
  str("this", m.ThisAtom);
  str("parent", m.ParentAtom);
  str("target", m.TargetAtom);
  str("inv", m.InvestigationID);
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
  ControlMessage m;
  TRY(base::FromJSON(frame, m));
  return m;
}

}  // namespace vrxclient::protocol
