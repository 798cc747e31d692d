// Artifacts: files the platform keeps for an organization. Records of the collection rules,
// the reader an upload takes, and the small storage interface through which the bucket
// exports read an exported object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"

namespace halvora {

struct ArtifactRuleFilter {
  std::vector<std::string> Tags;
  std::vector<std::string> Platforms;
};

struct ArtifactRule {
  std::string By;
  uint64_t Updated = 0;
  bool IsIgnoreCert = false;
  bool IsDeleteAfter = false;
  uint64_t DaysRetention = 0;
  std::vector<std::string> Patterns;
  ArtifactRuleFilter Filters;
};

struct artifactExportResp {
  std::string Payload;  // gzip, then standard base64
  std::string Export;   // where the artifact can be fetched once ready
};

inline constexpr size_t kArtifactPartSize = 1024 * 1024;
inline constexpr size_t kArtifactPartsInFlight = 10;

inline constexpr base::ErrorId ErrObjectNotExist{"storage: object doesn't exist",
                                                 base::ErrorKind::kNotFound};

// What the bucket exports need of a cloud-storage client, given by the caller.
class ArtifactStorage {
 public:
  virtual ~ArtifactStorage() = default;
  // The whole object; fails with ErrObjectNotExist while it does not exist.
  virtual base::Expected<std::string> ReadObject(const base::Context& ctx,
                                                 const std::string& bucket,
                                                 const std::string& object) = 0;
};

}  // namespace halvora

template <>
inline constexpr auto base::kFields<halvora::ArtifactRuleFilter> =
    base::Fields(base::Field("tags", &halvora::ArtifactRuleFilter::Tags),
                 base::Field("platforms", &halvora::ArtifactRuleFilter::Platforms));

template <>
inline constexpr auto base::kFields<halvora::ArtifactRule> =
    base::Fields(base::Field("by", &halvora::ArtifactRule::By),
                 base::Field("updated", &halvora::ArtifactRule::Updated),
                 base::Field("is_ignore_cert", &halvora::ArtifactRule::IsIgnoreCert),
                 base::Field("is_delete_after", &halvora::ArtifactRule::IsDeleteAfter),
                 base::Field("days_retention", &halvora::ArtifactRule::DaysRetention),
                 base::Field("patterns", &halvora::ArtifactRule::Patterns),
                 base::Field("filters", &halvora::ArtifactRule::Filters));

template <>
inline constexpr auto base::kFields<halvora::artifactExportResp> =
    base::Fields(base::Field("payload", &halvora::artifactExportResp::Payload).OmitEmpty(),
                 base::Field("export", &halvora::artifactExportResp::Export).OmitEmpty());
