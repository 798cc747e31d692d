// Outputs: where the organization's data is sent. One flat record of destination settings
// serves every destination; only the module and the type are always written. The booleans and
// integers travel as texts, and the YAML form is the JSON form, so documents hold the same keys.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fields.h"

namespace halvora {

struct OutputConfig {
  std::string Name;
  std::string Module;
  std::string Type;
  bool PrefixData = false;
  bool DeleteOnFailure = false;
  bool NoRouting = false;
  bool NoSharding = false;
  bool IsJsonList = false;
  bool PayloadAsString = false;
  std::string InvestigationID;
  std::string Tag;
  std::string TagBlackList;
  std::string Category;
  std::string SensorID;
  bool Flat = false;
  std::string Directory;
  std::string DestinationHost;
  std::string SlackToken;
  std::string SlackChannel;
  std::string Bucket;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool StrictTLS = false;
  bool NoHeader = false;
  std::string StructuredData;
  std::string SecretKey;
  std::string EventWhiteList;
  std::string EventBlackList;
  int64_t SecondsPerFile = 0;
  int64_t SampleRate = 0;
  std::string DestinationEmail;
  std::string CCEmail;
  std::string BCCEmail;
  std::string FromEmail;
  bool Readable = false;
  std::string Subject;
  std::string Template;
  bool StartTLS = false;
  bool AuthLogin = false;
  bool Indexing = false;
  bool Compressing = false;
  std::string CategoryBlackList;
  std::string CategoryWhiteList;
  std::string RuleTagWhiteList;
  std::string RuleTagBlackList;
  std::string RegionName;
  std::string EndpointURL;
  bool ForcePathStyle = false;
  std::string AuthHeaderName;
  std::string AuthHeaderValue;
  std::string RoutingTopic;
  std::string LiteralTopic;
  std::string Topic;
  std::string Project;
  std::string Dataset;
  std::string Table;
  std::string HumioRepo;
  std::string HumioToken;
  std::string CustomTransform;
  std::string KeyID;
  std::string AttachmentText;
  std::string Message;
  std::string Color;
  std::string CloudID;
  std::string Index;
  std::string Addresses;
  std::string APIKey;
  bool IsCreateAction = false;
  bool IsCompressRequest = false;
  std::string Schema;
  std::string BlobContainer;
  std::string AccountName;
  std::string ConnectionString;
  std::string BotToken;
  std::string ChatID;
  std::string ParseMode;
  std::string WebhookURL;

  // Every field, the name, module and type included.
  bool Equals(const OutputConfig& other) const;
};

inline constexpr base::ErrorId ErrResourceNotFound{"resource not found",
                                                   base::ErrorKind::kNotFound};

}  // namespace halvora

template <>
struct base::RecordType<halvora::OutputConfig> {
  static const base::TypeInfo kInfo;
};
