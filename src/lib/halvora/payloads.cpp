/*
 * Lists, fetches, stores and deletes an organization's payloads. Listing and deleting are single
 * REST calls. Fetching and storing take two steps: a REST call returns a signed URL, then a
 * separate plain transport moves the bytes. A failure in the first step ends the operation before
 * any bytes move.
 */
#include "lib/halvora/payloads.h"

#include <map>
#include <memory>

#include "base/fields.h"
#include "lib/halvora/http_transport.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {

// The answer to the REST call that precedes a download.
struct payloadGetPointer {
  std::string URL;
};

// The answer to the REST call that precedes an upload; its URL is under a different key.
struct payloadPutPointer {
  std::string URL;
};

}  // namespace halvora

template <>
constexpr auto base::kFields<halvora::Payload> = base::Fields(
    base::Field("name", &halvora::Payload::Name), base::Field("oid", &halvora::Payload::Oid),
    base::Field("size", &halvora::Payload::Size), base::Field("by", &halvora::Payload::By),
    base::Field("created", &halvora::Payload::CreatedOn));

template <>
constexpr auto base::kFields<halvora::payloadGetPointer> =
    base::Fields(base::Field("get_url", &halvora::payloadGetPointer::URL));

template <>
constexpr auto base::kFields<halvora::payloadPutPointer> =
    base::Fields(base::Field("put_url", &halvora::payloadPutPointer::URL));

namespace halvora {

namespace {

// The signed URL is the credential: the transfer carries no header of the platform's, follows
// redirects as any plain client would (but for one that would turn an upload into a GET), and
// has no time limit of its own.
base::Expected<std::unique_ptr<HttpTransport>> plainTransport() {
  return HttpTransport::New(
      {.ProxyFromEnvironment = true, .FollowRedirects = true, .Uploads = true});
}

// Only 200 counts as stored; even a 204 becomes an error. The status is attached to the error so
// callers can examine it without parsing the text.
base::Expected<void> putOutcome(const HttpAnswer& answer) {
  if (answer.Status == 200) return {};
  return base::Errorf("failed to PUT payload, http status: {}", answer.Status)
      .WithStatus(answer.Status);
}

// The answer of a refused PUT is only its status; its body is not kept.
constexpr size_t kNoBody = 0;

const HeaderList kOctets = {{"Content-Type", "application/octet-stream"}};

}  // namespace

// The type is written with its namespace because inside Organization the plain name Payload means
// the method below.
base::Expected<std::map<std::string, halvora::Payload>> Organization::Payloads() {
  return RestCall("GET", {"payload", GetOID()})
      .Unwrap("payloads")
      .Get<std::map<std::string, halvora::Payload>>(client());
}

// Returns the whole content in memory.
base::Expected<std::string> Organization::Payload(const std::string& name) {
  TRY_ASSIGN(const payloadGetPointer pointer,
             RestCall("GET", {"payload", GetOID(), name}).Get<payloadGetPointer>(client()));
  TRY_ASSIGN(const std::unique_ptr<HttpTransport> http, plainTransport());
  TRY_ASSIGN(HttpAnswer answer, http->Do(base::Context(), "GET", pointer.URL, {}, nullptr));
  // An error page is not the payload.
  if (answer.Status != 200) {
    return base::Errorf("failed to GET payload, http status: {}", answer.Status)
        .WithStatus(answer.Status);
  }
  // Moved explicitly, since a member of a local is otherwise copied on return, and a payload may
  // be large.
  return std::move(answer.Body);
}

base::Expected<void> Organization::DeletePayload(const std::string& name) {
  return RestCall("DELETE", {"payload", GetOID(), name}).Send(client());
}

// The POST only obtains the upload URL; the content goes out in the PUT that follows.
base::Expected<void> Organization::CreatePayloadFromBytes(const std::string& name,
                                                          std::string_view bytes) {
  TRY_ASSIGN(const payloadPutPointer pointer,
             RestCall("POST", {"payload", GetOID(), name}).Get<payloadPutPointer>(client()));
  TRY_ASSIGN(const std::unique_ptr<HttpTransport> http, plainTransport());
  // The transport takes a pointer to a string, so the view is copied, and the copy must live until
  // the call returns.
  const std::string body(bytes);
  TRY_ASSIGN(const HttpAnswer answer,
             http->Do(base::Context(), "PUT", pointer.URL, kOctets, &body, kNoBody));
  return putOutcome(answer);
}

// Same two steps as the upload from bytes, but the content is drawn from the reader instead of
// first being copied into one string here.
base::Expected<void> Organization::CreatePayloadFromReader(const std::string& name,
                                                           const ArtifactReader& reader) {
  TRY_ASSIGN(const payloadPutPointer pointer,
             RestCall("POST", {"payload", GetOID(), name}).Get<payloadPutPointer>(client()));
  TRY_ASSIGN(const std::unique_ptr<HttpTransport> http, plainTransport());
  TRY_ASSIGN(const HttpAnswer answer,
             http->DoStreamed(base::Context(), "PUT", pointer.URL, kOctets, reader, kNoBody));
  return putOutcome(answer);
}

}  // namespace halvora
