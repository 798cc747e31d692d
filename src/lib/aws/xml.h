// The few S3 answers we read, parsed from their XML. Internal to the S3 client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "lib/aws/s3.h"

namespace aws::xml {

struct ErrorFields {
  std::string Code, Message, RequestID;
};

// <Error><Code/><Message/><RequestId/></Error>; nothing when the body is no such document.
std::optional<ErrorFields> ParseError(std::string_view body);

// A ListBucketResult asked for with encoding-type=url: keys come back decoded.
base::Expected<ListObjectsV2Output> ParseListObjectsV2(std::string_view body);

}  // namespace aws::xml
