// The signer against the worked examples that AWS publishes for S3, and the escaping rules.
#include "lib/aws/sigv4.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace {

base::SysTime at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

const aws::Credentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                ""};

TEST(SigV4, MatchesPublishedS3Examples) {
  struct Case {
    const char* name;
    aws::SignInput in;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* signedHeaders;
    const char* signature;
  };
  const Case cases[] = {
      {"GET object with range",
       {"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, ""},
       {{"Range", "bytes=0-9"}},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"list objects",
       {"GET", "examplebucket.s3.amazonaws.com", "/", {{"max-keys", "2"}, {"prefix", "J"}}, ""},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    net::HeaderList h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    aws::Sign(c.in, h, kExample, "us-east-1", "s3", at("2013-05-24T00:00:00Z"));
    const std::string want =
        std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/") +
        "20130524/us-east-1/s3/aws4_request, SignedHeaders=" + c.signedHeaders +
        ", Signature=" + c.signature;
    EXPECT_EQ(h.Get("Authorization").value_or(""), want) << c.name;
    EXPECT_EQ(h.Get("X-Amz-Date").value_or(""), "20130524T000000Z") << c.name;
  }
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
  net::HeaderList h;
  aws::Sign({"POST", "sqs.us-east-1.amazonaws.com", "/", {}, "{}"}, h,
            {"AKID", "secret", "token-1"}, "us-east-1", "sqs", at("2024-01-02T03:04:05Z"));
  EXPECT_EQ(h.Get("X-Amz-Security-Token").value_or(""), "token-1");
  EXPECT_NE(h.Get("Authorization")->find("x-amz-security-token"), std::string::npos);
}

TEST(SigV4, EscapesEveryByteButTheUnreserved) {
  EXPECT_EQ(aws::URIEncode("a b+c/\xc3\xbc~-._", true), "a%20b%2Bc/%C3%BC~-._");
  EXPECT_EQ(aws::URIEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(aws::EncodeQuery({{"prefix", "x y"}, {"list-type", "2"}}), "prefix=x%20y&list-type=2");
}

}  // namespace
