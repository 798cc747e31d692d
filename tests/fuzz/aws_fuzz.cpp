// S3 and SQS answers come from the network: a listing, an error document or a JSON reply of
// any shape must be read or refused, never crash, and a listing that reads holds only sizes
// that are not negative.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/aws/errors.h"
#include "lib/aws/s3.h"
#include "lib/aws/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (auto page = aws::xml::ParseListObjectsV2(in)) {
    for (const auto& o : page->Contents) {
      if (o.Size < 0) std::abort();
    }
  }
  (void)aws::xml::ParseError(in);
  net::HTTPResponse resp;
  resp.Status = 400;
  resp.Body = in;
  if (aws::ErrorCode(aws::ResponseError("Op", resp, aws::ErrorBody::kJSON)).empty()) std::abort();
  if (aws::ErrorCode(aws::ResponseError("Op", resp, aws::ErrorBody::kXML)).empty()) std::abort();
  resp.Headers.Add("Content-Range", in.substr(0, 64));
  resp.Headers.Add("Content-Length", in.substr(0, 24));
  (void)aws::S3Client::ParseGetOutput(resp);
  return 0;
}
