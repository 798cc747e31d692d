/*
 * Sends requests to paths the caller chooses through the organization's own call, deciding only
 * where the data travels: in the query for GET, in the form for POST and PUT, nowhere for DELETE.
 * GenericRequest makes that choice from the method at run time. The answer goes to the
 * ResponseTarget passed in, so the return value carries only success or the error.
 */
#include "lib/halvora/organization.h"

#include "lib/halvora/client.h"

namespace halvora {

base::Expected<void> Organization::GenericGETRequest(const std::string& path, const Dict& query,
                                                     ResponseTarget response) {
  return call("GET", path, makeDefaultRequest(std::move(response)).withQueryData(query.ToValue()));
}

base::Expected<void> Organization::GenericPOSTRequest(const std::string& path, const Dict& form,
                                                      ResponseTarget response) {
  return call("POST", path, makeDefaultRequest(std::move(response)).withFormData(form.ToValue()));
}

base::Expected<void> Organization::GenericDELETERequest(const std::string& path,
                                                        ResponseTarget response) {
  return call("DELETE", path, makeDefaultRequest(std::move(response)));
}

base::Expected<void> Organization::GenericPUTRequest(const std::string& path, const Dict& form,
                                                     ResponseTarget response) {
  return call("PUT", path, makeDefaultRequest(std::move(response)).withFormData(form.ToValue()));
}

base::Expected<void> Organization::GenericRequest(const std::string& method,
                                                  const std::string& path,
                                                  const std::optional<Dict>& data,
                                                  ResponseTarget response) {
  restRequest req = makeDefaultRequest(std::move(response));
  // Absent data leaves the request without query or form, while an empty Dict is still passed on.
  if (data) {
    // The match is exact: PATCH sends the data as a form, while DELETE, or a lower-case post,
    // sends it as the query.
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      req = req.withFormData(data->ToValue());
    } else {
      req = req.withQueryData(data->ToValue());
    }
  }
  return call(method, path, std::move(req));
}

}  // namespace halvora
