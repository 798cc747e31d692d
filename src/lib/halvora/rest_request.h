// The description of one REST call (restRequest), where its answer goes (ResponseTarget),
// and how query and form data are turned into key/value lists.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "base/fields.h"
#include "base/json.h"
#include "lib/halvora/dict.h"
#include "net/url.h"

namespace halvora {

// Form or query values: a key to its values in order; encoded with keys sorted.
using URLValues = net::Values;

// Receives the body of a 200 answer that is not empty.
using ResponseTarget = std::function<base::Expected<void>(std::string_view body)>;

// A Dict or List target has its content replaced; a plain map target has the answer's
// members added; a record is decoded field by field. Numbers are cleaned in every case.
ResponseTarget Into(Dict& target);
ResponseTarget Into(List& target);
ResponseTarget IntoMap(base::Object& target);
// Any JSON answer, numbers cleaned.
ResponseTarget IntoValue(base::Value& target);

template <class T>
ResponseTarget Into(T& target) {
  return [&target](std::string_view body) -> base::Expected<void> {
    TRY_ASSIGN(const base::Value v, ParseCleanJSON(body));
    if (v.is_null()) return {};
    return base::FromValue(v, target);
  };
}

struct restRequest {
  int nRetries = 3;
  base::Duration timeout = std::chrono::seconds(30);
  std::optional<base::Value> queryData;
  std::optional<base::Value> formData;
  std::optional<URLValues> urlValues;  // wins over formData, even when empty
  ResponseTarget response;
  std::string urlRoot = "/v1/";
  std::string idempotentKey;
  std::optional<std::string> rawBody;  // wins over both forms
  std::string contentType;             // of rawBody; empty means application/json
  std::map<std::string, std::string> extraHeaders;

  restRequest withTimeout(base::Duration d) const;
  restRequest withQueryData(base::Value v) const;
  restRequest withFormData(base::Value v) const;
  restRequest withURLValues(URLValues v) const;
  restRequest withURLRoot(std::string root) const;
  restRequest withRawBody(std::string body, std::string type) const;
  restRequest withIdempotentKey(std::string key) const;
  restRequest withExtraHeaders(std::map<std::string, std::string> headers) const;
};

restRequest makeDefaultRequest(ResponseTarget response = nullptr);

// Turns a value that is an object (or null) into key/value lists: a nested object becomes its
// JSON text, a list one value per element, null "<nil>". No members gives no values at all.
base::Expected<std::optional<URLValues>> getStringKV(const base::Value& v);

}  // namespace halvora
