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

// Writes a data message's strings, binaries and fixed-width integers into room made by one
// resize of `out`, in MessagePack's forms (the shortest length header). A record is a handful
// of short items, and appending each through std::string's growth checks cost more than
// copying its payload. Whatever room is left unused is cut off at the end.
class DirectWriter {
 public:
  DirectWriter(std::string& out, size_t room) : out_(out) {
    size_t at = out.size();
    out.resize(at + room);
    p_ = out.data() + at;
  }
  ~DirectWriter() { out_.resize(static_cast<size_t>(p_ - out_.data())); }
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;

  // The most that KeyStr or KeyBin of `key` and `v` writes (nothing when v is empty).
  static size_t Room(std::string_view key, std::string_view v) {
    return v.empty() ? 0 : 1 + key.size() + 5 + v.size();
  }

  void Byte(uint32_t b) { *p_++ = static_cast<char>(b); }
  void Str(std::string_view s) {
    const size_t n = s.size();
    if (n <= 31) {
      Byte(0xa0 | n);
    } else if (n <= 0xFF) {
      Byte(0xd9), Byte(n);
    } else if (n <= 0xFFFF) {
      Byte(0xda), be(n, 2);
    } else {
      Byte(0xdb), be(n, 4);
    }
    copy(s);
  }
  void Bin(std::string_view s) {
    const size_t n = s.size();
    if (n <= 0xFF) {
      Byte(0xc4), Byte(n);
    } else if (n <= 0xFFFF) {
      Byte(0xc5), be(n, 2);
    } else {
      Byte(0xc6), be(n, 4);
    }
    copy(s);
  }
  void KeyStr(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key), Str(v);
  }
  void KeyBin(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key), Bin(v);
  }
  void Uint64Full(uint64_t v) {
    Byte(0xcf);
    be(v, 8);
  }

 private:
  void be(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) p_[i] = static_cast<char>(v & 0xFF), v >>= 8;
    p_ += bytes;
  }
  void copy(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

  std::string& out_;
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
  auto bytesOf = [](const std::vector<uint8_t>& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  };
  const size_t head = 1 + 11 + 3 + DirectWriter::Room("t", m.TextPayload);
  const size_t tail =
      DirectWriter::Room("b", m.BinaryPayload) + DirectWriter::Room("o", bytesOf(m.BundlePayload)) +
      DirectWriter::Room("p", bytesOf(m.CompressedBundlePayload)) +
      DirectWriter::Room("e", m.EventType) + 11 + DirectWriter::Room("this", m.ThisAtom) +
      DirectWriter::Room("parent", m.ParentAtom) + DirectWriter::Room("target", m.TargetAtom) +
      DirectWriter::Room("inv", m.InvestigationID);
  // Room for the whole record at once: a large payload followed by the few bytes after it
  // would otherwise make the buffer grow a second time, to twice its size.
  out.reserve(out.size() + head + tail + (m.JsonPayload.empty() ? 0 : 64));
  {
    DirectWriter w(out, head);
    w.Byte(0x80 | n);  // n is at most 13: a fixmap
    w.Str("x");
    w.Uint64Full(m.SeqNum);
    if (ack) w.Str("a"), w.Byte(0xc3);
    w.KeyStr("t", m.TextPayload);
  }
  if (!m.JsonPayload.empty()) {
    base::MsgpackWriter w(out);
    w.Str("j");
    w.MapHeader(static_cast<uint32_t>(m.JsonPayload.size()));
    for (const auto& kv : m.JsonPayload) {
      w.Str(kv.key());
      w.Write(kv.value());
    }
  }
  DirectWriter w(out, tail);
  w.KeyStr("b", m.BinaryPayload);
  w.KeyBin("o", bytesOf(m.BundlePayload));
  w.KeyBin("p", bytesOf(m.CompressedBundlePayload));
  w.KeyStr("e", m.EventType);
  if (m.TimestampMs != 0) w.Str("s"), w.Uint64Full(m.TimestampMs);
  w.KeyStr("this", m.ThisAtom);
  w.KeyStr("parent", m.ParentAtom);
  w.KeyStr("target", m.TargetAtom);
  w.KeyStr("inv", m.InvestigationID);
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
