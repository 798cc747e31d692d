// The records the ingestion client exchanges with the platform: the data frame's record, the
// connection header, the platform's control frames, and the parsing and indexing instructions
// that are forwarded unchanged in the header.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/fields.h"

namespace vrxclient::protocol {

// One record as shipped. The client writes SeqNum and AckRequested; adapters fill the rest and
// must not change a message once it is handed to the client.
struct DataMessage {
  uint64_t SeqNum = 0;
  bool AckRequested = false;
  std::string TextPayload;
  boost::json::object JsonPayload;
  std::string BinaryPayload;
  std::vector<uint8_t> BundlePayload;
  std::vector<uint8_t> CompressedBundlePayload;
  std::string EventType;
  uint64_t TimestampMs = 0;
  std::string ThisAtom;
  std::string ParentAtom;
  std::string TargetAtom;
  std::string InvestigationID;
};

struct FieldMapping {
  std::string SourceField;
  std::string DestinationField;
};

// Parsing instructions of a sensor; the platform interprets them, the client only checks a few.
struct MappingDescriptor {
  std::string EventsPath;
  std::string ParsingRE;
  std::map<std::string, std::string> ParsingGrok;
  std::string SensorKeyPath;
  std::string SensorIdentityType;
  std::string SensorHostnamePath;
  std::string EventTypePath;
  std::string EventTimePath;
  std::string EventTimeTimezone;
  std::string InvestigationIDPath;
  bool IsRenameOnly = false;
  std::vector<FieldMapping> Mappings;
  boost::json::object Transform;
  std::vector<std::string> DropFields;
  std::string SensorIDReplicationPath;

  base::Expected<void> Validate() const;
};

struct IndexDescriptor {
  std::vector<std::string> EventsIncluded;
  std::vector<std::string> EventsExcluded;
  std::string Path;
  std::string Regexp;
  std::string IndexType;

  base::Expected<void> Validate() const;
};

// The first frame of every connection, sent as one JSON text frame.
struct ConnectionHeader {
  int Version = 2;
  std::string Oid;
  std::string InstallationKey;
  std::string Hostname;
  std::string Platform;
  std::string Architecture;
  MappingDescriptor Mapping;
  std::vector<MappingDescriptor> Mappings;
  std::string SensorSeedKey;
  bool IsCompressed = false;
  std::string DataFormat = "msgpack";
  std::string InstanceID;
  std::vector<IndexDescriptor> Indexing;
  std::string CrashReport;
};

// Every frame the platform sends. Absent members read as 0 or empty.
struct ControlMessage {
  std::string Verb;
  uint64_t SeqNum = 0;
  uint64_t Duration = 0;  // seconds
  uint64_t WindowSize = 0;
  std::string Error;
};

// Checks a JSON path to the events inside a record.
base::Expected<void> ValidateEventsPath(std::string_view path);

// True for "" and the four identity types the platform knows.
bool IsValidSensorIdentityType(std::string_view type);

// Adds grok definitions to a pattern set holding the default patterns; only names the set
// cannot hold are refused, the patterns themselves are not compiled.
base::Expected<void> CheckGrokDefinitions(const std::map<std::string, std::string>& defs);

// Compiles a Perl-like regular expression; the compiler's message on failure.
base::Expected<void> CheckRegexp(const std::string& pattern);

// Reads rename_only also from the texts "1", "t", "true", "0", "f", "false" and their capital
// forms, as configuration records written by other tools hold it.
base::Expected<void> ReadRenameOnly(const base::Value& in, bool& into, base::ReadContext& c);

}  // namespace vrxclient::protocol

// The JSON form of a data message leaves out its two byte members.
template <>
inline constexpr auto base::kFields<vrxclient::protocol::DataMessage> = base::Fields(
    base::Field("x", &vrxclient::protocol::DataMessage::SeqNum),
    base::Field("a", &vrxclient::protocol::DataMessage::AckRequested).OmitEmpty(),
    base::Field("t", &vrxclient::protocol::DataMessage::TextPayload).OmitEmpty(),
    base::Field("j", &vrxclient::protocol::DataMessage::JsonPayload).OmitEmpty(),
    base::Field("b", &vrxclient::protocol::DataMessage::BinaryPayload).OmitEmpty(),
    base::Field("e", &vrxclient::protocol::DataMessage::EventType).OmitEmpty(),
    base::Field("s", &vrxclient::protocol::DataMessage::TimestampMs).OmitEmpty(),
    base::Field("this", &vrxclient::protocol::DataMessage::ThisAtom).OmitEmpty(),
    base::Field("parent", &vrxclient::protocol::DataMessage::ParentAtom).OmitEmpty(),
    base::Field("target", &vrxclient::protocol::DataMessage::TargetAtom).OmitEmpty(),
    base::Field("inv", &vrxclient::protocol::DataMessage::InvestigationID).OmitEmpty());

template <>
inline constexpr auto base::kFields<vrxclient::protocol::FieldMapping> =
    base::Fields(base::Field("src_field", &vrxclient::protocol::FieldMapping::SourceField),
                 base::Field("dst_field", &vrxclient::protocol::FieldMapping::DestinationField));

template <>
inline constexpr auto base::kFields<vrxclient::protocol::MappingDescriptor> = base::Fields(
    base::Field("events_path", &vrxclient::protocol::MappingDescriptor::EventsPath).OmitEmpty(),
    base::Field("parsing_re", &vrxclient::protocol::MappingDescriptor::ParsingRE).OmitEmpty(),
    base::Field("parsing_grok", &vrxclient::protocol::MappingDescriptor::ParsingGrok).OmitEmpty(),
    base::Field("sensor_key_path", &vrxclient::protocol::MappingDescriptor::SensorKeyPath)
        .OmitEmpty(),
    base::Field("sensor_identity_type", &vrxclient::protocol::MappingDescriptor::SensorIdentityType)
        .OmitEmpty(),
    base::Field("sensor_hostname_path", &vrxclient::protocol::MappingDescriptor::SensorHostnamePath)
        .OmitEmpty(),
    base::Field("event_type_path", &vrxclient::protocol::MappingDescriptor::EventTypePath)
        .OmitEmpty(),
    base::Field("event_time_path", &vrxclient::protocol::MappingDescriptor::EventTimePath)
        .OmitEmpty(),
    base::Field("event_time_timezone", &vrxclient::protocol::MappingDescriptor::EventTimeTimezone)
        .OmitEmpty(),
    base::Field("investigation_id_path",
                &vrxclient::protocol::MappingDescriptor::InvestigationIDPath)
        .OmitEmpty(),
    base::Field("rename_only", &vrxclient::protocol::MappingDescriptor::IsRenameOnly)
        .OmitEmpty()
        .ReadJSONWith(&vrxclient::protocol::ReadRenameOnly),
    base::Field("mappings", &vrxclient::protocol::MappingDescriptor::Mappings).OmitEmpty(),
    base::Field("transform", &vrxclient::protocol::MappingDescriptor::Transform).OmitEmpty(),
    base::Field("drop_fields", &vrxclient::protocol::MappingDescriptor::DropFields).OmitEmpty(),
    base::Field("sid_replication_path",
                &vrxclient::protocol::MappingDescriptor::SensorIDReplicationPath)
        .OmitEmpty());

template <>
inline constexpr auto base::kFields<vrxclient::protocol::IndexDescriptor> = base::Fields(
    base::Field("events_included", &vrxclient::protocol::IndexDescriptor::EventsIncluded)
        .OmitEmpty(),
    base::Field("events_excluded", &vrxclient::protocol::IndexDescriptor::EventsExcluded)
        .OmitEmpty(),
    base::Field("path", &vrxclient::protocol::IndexDescriptor::Path),
    base::Field("regexp", &vrxclient::protocol::IndexDescriptor::Regexp).OmitEmpty(),
    base::Field("index_type", &vrxclient::protocol::IndexDescriptor::IndexType));

template <>
inline constexpr auto base::kFields<vrxclient::protocol::ControlMessage> =
    base::Fields(base::Field("v", &vrxclient::protocol::ControlMessage::Verb),
                 base::Field("x", &vrxclient::protocol::ControlMessage::SeqNum).OmitEmpty(),
                 base::Field("dur", &vrxclient::protocol::ControlMessage::Duration).OmitEmpty(),
                 base::Field("win", &vrxclient::protocol::ControlMessage::WindowSize).OmitEmpty(),
                 base::Field("err", &vrxclient::protocol::ControlMessage::Error).OmitEmpty());
