/*
 * Submits queries, detection rules and mappings for checking, and prices queries. Query and rule
 * bodies go to the replay service, mappings to the client's own root; all are sent by postJSON and
 * read by decodeAny. Methods without a context forward to their WithContext twin with a fresh one.
 * In the validations a rejection is a value, held in Error or Errors, while a failed Expected
 * means no verdict was obtained. The combined method runs validation and estimate on two threads
 * and joins them before it returns.
 */
#include "lib/halvora/validation.h"

#include <thread>

#include "base/json.h"
#include "lib/halvora/client.h"
#include "lib/halvora/http_transport.h"
#include "lib/halvora/organization.h"
#include "net/url.h"

namespace halvora {
// Shared by query validation, which reads only Error, and by the billing estimate, which reads
// Stats as well.
struct hvqlValidationRawResponse {
  std::string Error;
  ReplayStats Stats;
};
}  // namespace halvora

template <>
constexpr auto base::kFields<halvora::hvqlValidationRawResponse> =
    base::Fields(base::Field("error", &halvora::hvqlValidationRawResponse::Error).OmitEmpty(),
                 base::Field("stats", &halvora::hvqlValidationRawResponse::Stats));

template <>
constexpr auto base::kFields<halvora::ValidationResponse> =
    base::Fields(base::Field("error", &halvora::ValidationResponse::Error).OmitEmpty(),
                 base::Field("success", &halvora::ValidationResponse::Success).OmitEmpty(),
                 base::Field("num_evals", &halvora::ValidationResponse::NumEvals).OmitEmpty(),
                 base::Field("num_events", &halvora::ValidationResponse::NumEvents).OmitEmpty(),
                 base::Field("eval_time", &halvora::ValidationResponse::EvalTime).OmitEmpty());

// Platform is the one field without OmitEmpty, so its key is written even when the string is
// empty.
template <>
constexpr auto base::kFields<halvora::VRXMappingValidationRequest> = base::Fields(
    base::Field("platform", &halvora::VRXMappingValidationRequest::Platform),
    base::Field("hostname", &halvora::VRXMappingValidationRequest::Hostname).OmitEmpty(),
    base::Field("mapping", &halvora::VRXMappingValidationRequest::Mapping).OmitEmpty(),
    base::Field("mappings", &halvora::VRXMappingValidationRequest::Mappings).OmitEmpty(),
    base::Field("indexing", &halvora::VRXMappingValidationRequest::Indexing).OmitEmpty(),
    base::Field("text_input", &halvora::VRXMappingValidationRequest::TextInput).OmitEmpty(),
    base::Field("json_input", &halvora::VRXMappingValidationRequest::JSONInput).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::VRXMappingValidationResponse> = base::Fields(
    base::Field("results", &halvora::VRXMappingValidationResponse::Results).OmitEmpty(),
    base::Field("errors", &halvora::VRXMappingValidationResponse::Errors).OmitEmpty());

namespace halvora {
namespace {

constexpr base::Duration kValidationLimit = std::chrono::seconds(30);
// The combined call waits for its estimate, so for a valid query this longer limit can hold the
// caller well after the validation has answered.
constexpr base::Duration kEstimateLimit = std::chrono::seconds(60);

// Used by both query bodies, so that a query is checked and priced against the same source
// description.
base::Object queryEventSource() {
  return base::Object{{"stream", "event"}, {"sensor_events", base::Object{{"cursor", ""}}}};
}

// The body is quoted whole. For what = "validation", status 401 and body {} the text is
// "validation request failed with status 401: {}".
std::string refusal(const char* what, const HttpAnswer& answer) {
  return fmt::format("{} request failed with status {}: {}", what, answer.Status, answer.Body);
}

// Decodes the answer whatever its status; an undecodable 200 is an error and any other
// undecodable answer a refusal for the caller to report.
template <class T>
base::Expected<bool> decodeAny(const HttpAnswer& answer, T& out, const char* parseText) {
  // There are three outcomes. A body that is not JSON gives an error with status 200 but false
  // with status 502, and a body that decodes gives true with either status. True therefore does
  // not mean the request was accepted, and callers still have to check the status.
  if (auto decoded = Into(out)(answer.Body); !decoded) {
    if (answer.Status == 200) return base::Errorf("{}: {}", parseText, decoded.error());
    return false;
  }
  return true;
}

}  // namespace

base::Expected<ValidationResponse> Organization::ValidateHVQLQuery(const std::string& query) {
  return ValidateHVQLQueryWithContext(base::Context(), query);
}

base::Expected<ValidationResponse> Organization::ValidateHVQLQueryWithContext(
    const base::Context& ctx, const std::string& query) {
  TRY_ASSIGN(const std::string url, replayServiceURL());
  // The flags tell this request from the estimate: here is_validation is true and is_dry_run is
  // not sent, there is_validation is false and is_dry_run is true.
  const base::Value body =
      base::Object{{"oid", GetOID()},  {"query", query},  {"is_validation", true},
                   {"limit_event", 0}, {"limit_eval", 0}, {"event_source", queryEventSource()}};
  TRY_ASSIGN(const HttpAnswer answer,
             postJSON(ctx, replayQueryURL(url), body, kValidationLimit, "validation"));
  hvqlValidationRawResponse raw;
  TRY_ASSIGN(const bool decoded, decodeAny(answer, raw, "failed to parse validation response"));
  ValidationResponse out;
  // When nothing was decoded the raw record is ignored, and the status check below supplies the
  // text.
  out.Error = decoded ? raw.Error : std::string();
  // A refusal the service did not explain ({} with a 401) must not pass the query.
  if (answer.Status != 200 && out.Error.empty()) out.Error = refusal("validation", answer);
  // Success is derived, not read from the answer: a 200 with no error gives true, a 400 with error
  // "x" gives false and keeps "x". The counters and EvalTime stay zero, because the raw record
  // does not carry them.
  out.Success = out.Error.empty();
  return out;
}

base::Expected<BillingEstimate> Organization::EstimateHVQLQueryBilling(const std::string& query) {
  return EstimateHVQLQueryBillingWithContext(base::Context(), query);
}

base::Expected<BillingEstimate> Organization::EstimateHVQLQueryBillingWithContext(
    const base::Context& ctx, const std::string& query) {
  TRY_ASSIGN(const std::string url, replayServiceURL());
  const base::Value body = base::Object{{"oid", GetOID()},
                                        {"query", query},
                                        {"is_validation", false},
                                        {"is_dry_run", true},
                                        {"limit_event", 0},
                                        {"limit_eval", 0},
                                        {"event_source", queryEventSource()}};
  TRY_ASSIGN(const HttpAnswer answer,
             postJSON(ctx, replayQueryURL(url), body, kEstimateLimit, "billing estimate"));
  hvqlValidationRawResponse raw;
  TRY_ASSIGN(const bool decoded,
             decodeAny(answer, raw, "failed to parse billing estimate response"));
  // Unlike in validation, an error named by the service fails the call, since there is no price to
  // return. It is tested before the status so that the service's own explanation wins over the
  // generic refusal text.
  if (decoded && !raw.Error.empty()) return base::Errorf("billing estimate failed: {}", raw.Error);
  // An unexplained refusal is no estimate of zero.
  if (answer.Status != 200) return base::Error(refusal("billing estimate", answer));
  BillingEstimate out;
  // Only a decoded 200 without an error gets here: an undecodable 200 has already returned through
  // TRY_ASSIGN, and other statuses through the check above.
  out.BilledEvents = raw.Stats.BilledFor;
  out.FreeEvents = raw.Stats.NotBilledFor;
  out.EstimatedPrice = raw.Stats.EstimatedPrice;
  return out;
}

base::Expected<QueryValidationResult> Organization::ValidateAndEstimateHVQLQuery(
    const std::string& query) {
  return ValidateAndEstimateHVQLQueryWithContext(base::Context(), query);
}

base::Expected<QueryValidationResult> Organization::ValidateAndEstimateHVQLQueryWithContext(
    const base::Context& ctx, const std::string& query) {
  // Built on the caller's context but cancelled on its own, so stopping the estimate leaves the
  // validation, which uses ctx directly, undisturbed.
  base::CancelSource estimateCtx(ctx);
  // Written by the estimator thread and read only after join(), which orders the two accesses, so
  // no lock is needed.
  std::optional<BillingEstimate> estimate;
  // The estimate runs beside the validation, which cuts it short when the query turns out
  // invalid or cannot be checked; an estimate that ends after that is dropped.
  std::thread estimator([&] {
    auto e = EstimateHVQLQueryBillingWithContext(estimateCtx.GetContext(), query);
    // A failed estimate is dropped without its error: a valid query then still succeeds, with
    // BillingEstimate left empty.
    if (!estimateCtx.GetContext().Done() && e) estimate = std::move(*e);
  });
  auto validation = ValidateHVQLQueryWithContext(ctx, query);
  // Cancelling has to come before the join, or an invalid query would wait for the whole estimate.
  if (!validation || !validation->Error.empty()) estimateCtx.Cancel();
  // No return may be placed before this line. The thread uses locals by reference, and destroying
  // a std::thread that is still joinable terminates the program.
  estimator.join();
  // Covers the path where validation passed. It has to follow the join, since an earlier cancel
  // would make the thread discard a good estimate.
  estimateCtx.Cancel();
  if (!validation)
    return base::Wrapf(std::move(validation).error(), "validation request failed: {}");
  QueryValidationResult out;
  out.Validation = std::move(*validation);
  // The estimate may have finished before the validation failed, so the verdict is tested again to
  // keep a price off an invalid query.
  if (out.Validation.Error.empty()) out.BillingEstimate = std::move(estimate);
  return out;
}

base::Expected<ValidationResponse> Organization::ValidateDRRule(const Dict& rule) {
  return ValidateDRRuleWithContext(base::Context(), rule);
}

// A null rule is sent as JSON null, leaving the verdict to the service. The answer is decoded
// straight into ValidationResponse, so the counters can be filled here, unlike in query
// validation.
base::Expected<ValidationResponse> Organization::ValidateDRRuleWithContext(const base::Context& ctx,
                                                                           const Dict& rule) {
  TRY_ASSIGN(const std::string url, replayServiceURL());
  // One empty event: the rule is compiled and run once without touching stored events.
  const base::Value body = base::Object{
      {"oid", GetOID()},
      {"rule_source", base::Object{{"rule_name", ""},
                                   {"namespace", ""},
                                   {"rule", rule.IsNull() ? base::Value() : rule.ToValue()}}},
      {"event_source",
       base::Object{
           {"stream", "event"},
           {"sensor_events", base::Object{{"sid", ""}, {"start_time", 0}, {"end_time", 0}}},
           {"events",
            base::Array{base::Object{{"event", base::Object()}, {"routing", base::Object()}}}}}},
      {"trace", false},
      {"limit_event", 0},
      {"limit_eval", 0},
      {"is_dry_run", false}};
  TRY_ASSIGN(const HttpAnswer answer,
             postJSON(ctx, replayQueryURL(url), body, kValidationLimit, "validation"));
  ValidationResponse out;
  TRY_ASSIGN(const bool decoded, decodeAny(answer, out, "failed to parse validation response"));
  // Starting over with a fresh record keeps anything a failed decode left behind from reaching the
  // caller.
  if (!decoded) out = ValidationResponse();
  if (answer.Status != 200 && out.Error.empty()) out.Error = refusal("validation", answer);
  // Overwrites whatever success value was decoded, so that the flag agrees with Error.
  out.Success = out.Error.empty();
  return out;
}

base::Expected<VRXMappingValidationResponse> Organization::ValidateVRXMapping(
    const VRXMappingValidationRequest& request) {
  return ValidateVRXMappingWithContext(base::Context(), request);
}

base::Expected<VRXMappingValidationResponse> Organization::ValidateVRXMappingWithContext(
    const base::Context& ctx, const VRXMappingValidationRequest& request) {
  // Under the client's own root: the token and the sample data stay with the deployment the
  // client is configured for.
  const std::string url = client_->baseURL_ + "/v1/vrx/validate/" + net::PathEscape(GetOID());
  TRY_ASSIGN(const HttpAnswer answer,
             postJSON(ctx, url, base::ToValue(request), kValidationLimit, "validation"));
  VRXMappingValidationResponse out;
  TRY_ASSIGN(const bool decoded, decodeAny(answer, out, "failed to parse validation response"));
  if (!decoded) out = VRXMappingValidationResponse();
  // This response has no success flag, so callers judge by Errors. A refusal is added only when
  // the service listed no errors itself, which keeps its own messages intact.
  if (answer.Status != 200 && out.Errors.empty()) out.Errors = {refusal("validation", answer)};
  return out;
}

}  // namespace halvora
