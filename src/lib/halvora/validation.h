// Records of validating queries, rules and ingestion mappings, and of pricing a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/halvora/dict.h"
#include "lib/halvora/query.h"

namespace halvora {

struct ValidationResponse {
  std::string Error;     // why it is invalid, or the status of a refusal it did not explain
  bool Success = false;  // exactly when Error is empty
  int64_t NumEvals = 0;
  int64_t NumEvents = 0;
  double EvalTime = 0;
};

struct BillingEstimate {
  uint64_t BilledEvents = 0;
  uint64_t FreeEvents = 0;
  halvora::EstimatedPrice EstimatedPrice;
};

struct QueryValidationResult {
  ValidationResponse Validation;
  // Only for a valid query whose estimate arrived before anything cut it short.
  std::optional<halvora::BillingEstimate> BillingEstimate;
};

struct VRXMappingValidationRequest {
  std::string Platform;
  std::string Hostname;
  Dict Mapping;
  std::vector<Dict> Mappings;
  std::vector<Dict> Indexing;
  std::string TextInput;
  std::vector<Dict> JSONInput;
};

struct VRXMappingValidationResponse {
  std::vector<Dict> Results;
  std::vector<std::string> Errors;
};

}  // namespace halvora
