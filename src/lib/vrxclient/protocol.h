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

}  // namespace vrxclient::protocol
