// Billing records of an organization and of the platform's plans. The maps inside them are
// the platform's own and are passed through unread.
#pragma once

#include <string>
#include <vector>

#include "lib/halvora/dict.h"

namespace halvora {

struct BillingOrgStatus {
  bool IsPastDue = false;
};

struct BillingOrgDetails {
  Dict Customer;
  Dict Status;
  Dict UpcomingInvoice;
  Dict Unified;
};

struct BillingPlan {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Description;
  double Price = 0;
  std::string Currency;
  std::vector<std::string> Features;
  Dict Extra;
};

struct SkuDefinition {
  std::string SkuID;
  std::string PlanID;
  std::string Category;
  std::string Label;
  std::string Description;
  std::string UnitType;
  std::string UnitLabel;
  std::string MetaProduct;
  Dict Pricing;
  std::string Error;
};

struct BillingUserAuthRequirements {
  Dict Requirements;
};

}  // namespace halvora
