/*
 * Reads billing data over REST: an organization's status, details, invoice link and SKUs, plus the
 * platform's plans and the current user's auth requirements. A method lists the path segments in a
 * RestCall, and its typed Get sends the request through client() and decodes the JSON reply into a
 * billing.h record. The kFields tables at the top give that decoding its member names, so they
 * must stand before the methods that instantiate Get. Nothing is kept between calls.
 */
#include "lib/halvora/billing.h"

#include <fmt/format.h>

#include "base/fields.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

// These specializations must be declared before anything uses kFields for the same type; a later
// one would be ill-formed.
template <>
constexpr auto base::kFields<halvora::BillingOrgStatus> =
    base::Fields(base::Field("is_past_due", &halvora::BillingOrgStatus::IsPastDue).OmitEmpty());

// All four members are Dicts, so a new key inside any of them arrives without a change here.
template <>
constexpr auto base::kFields<halvora::BillingOrgDetails> = base::Fields(
    base::Field("customer", &halvora::BillingOrgDetails::Customer).OmitEmpty(),
    base::Field("status", &halvora::BillingOrgDetails::Status).OmitEmpty(),
    base::Field("upcoming_invoice", &halvora::BillingOrgDetails::UpcomingInvoice).OmitEmpty(),
    base::Field("unified", &halvora::BillingOrgDetails::Unified).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::BillingPlan> =
    base::Fields(base::Field("id", &halvora::BillingPlan::ID).OmitEmpty(),
                 base::Field("name", &halvora::BillingPlan::Name).OmitEmpty(),
                 base::Field("region", &halvora::BillingPlan::Region).OmitEmpty(),
                 base::Field("description", &halvora::BillingPlan::Description).OmitEmpty(),
                 base::Field("price", &halvora::BillingPlan::Price).OmitEmpty(),
                 base::Field("currency", &halvora::BillingPlan::Currency).OmitEmpty(),
                 base::Field("features", &halvora::BillingPlan::Features).OmitEmpty(),
                 base::Field("extra", &halvora::BillingPlan::Extra).OmitEmpty());

// Only pricing and error carry OmitEmpty here, while in the other tables of this file each field
// does.
template <>
constexpr auto base::kFields<halvora::SkuDefinition> =
    base::Fields(base::Field("sku_id", &halvora::SkuDefinition::SkuID),
                 base::Field("plan_id", &halvora::SkuDefinition::PlanID),
                 base::Field("category", &halvora::SkuDefinition::Category),
                 base::Field("label", &halvora::SkuDefinition::Label),
                 base::Field("description", &halvora::SkuDefinition::Description),
                 base::Field("unit_type", &halvora::SkuDefinition::UnitType),
                 base::Field("unit_label", &halvora::SkuDefinition::UnitLabel),
                 base::Field("meta_product", &halvora::SkuDefinition::MetaProduct),
                 base::Field("pricing", &halvora::SkuDefinition::Pricing).OmitEmpty(),
                 base::Field("error", &halvora::SkuDefinition::Error).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::BillingUserAuthRequirements> = base::Fields(
    base::Field("requirements", &halvora::BillingUserAuthRequirements::Requirements).OmitEmpty());

namespace halvora {

base::Expected<BillingOrgStatus> Organization::GetBillingOrgStatus() {
  return RestCall("GET", {"orgs", GetOID(), "billing", "status"}).Get<BillingOrgStatus>(client());
}

base::Expected<BillingOrgDetails> Organization::GetBillingOrgDetails() {
  return RestCall("GET", {"orgs", GetOID(), "billing", "details"}).Get<BillingOrgDetails>(client());
}

// Both bounds are inclusive and are checked before the request is built, the year first: year 1999
// with month 13 reports the year.
base::Expected<Dict> Organization::GetBillingInvoiceURL(int year, int month,
                                                        const std::string& format) {
  if (year < 2000 || year > 3000) return base::Errorf("invalid year: {}", year);
  if (month < 1 || month > 12) return base::Errorf("invalid month: {} (must be 1-12)", month);
  // The month is padded to two digits, so 2024 and 3 give orgs/<oid>/billing/invoice/2024/03.
  RestCall call("GET", {"orgs", GetOID(), "billing", "invoice", std::to_string(year),
                        fmt::format("{:02}", month)});
  // A query value of its own, so that a format such as "pdf&x=1" stays one value.
  if (!format.empty()) call.Query("format", format);
  return call.Get<Dict>(client());
}

base::Expected<std::vector<SkuDefinition>> Organization::GetBillingSkuDefinitions() {
  // The list sits under "skus" in the reply, so it is unwrapped before being decoded as a vector.
  return RestCall("GET", {"orgs", GetOID(), "billing", "sku"})
      .Unwrap("skus")
      .Get<std::vector<SkuDefinition>>(client());
}

base::Expected<std::vector<BillingPlan>> Organization::GetBillingAvailablePlans() {
  // The path names no organization: the plans are the platform's, not this organization's.
  return RestCall("GET", {"plans"}).Unwrap("plans").Get<std::vector<BillingPlan>>(client());
}

base::Expected<BillingUserAuthRequirements> Organization::GetBillingUserAuthRequirements() {
  // "self" stands where a user would be named, so the organization's ID plays no part.
  return RestCall("GET", {"user", "self", "auth"}).Get<BillingUserAuthRequirements>(client());
}

}  // namespace halvora
