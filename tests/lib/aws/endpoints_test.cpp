// Which host a region, an override and a bucket name lead to; and how refusals read.
#include "lib/aws/endpoints.h"

#include <gtest/gtest.h>

#include "lib/aws/errors.h"
#include "lib/aws/retry.h"
#include "os/env.h"

namespace {

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL_SQS"}) {
      (void)os::Unsetenv(v);
    }
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Endpoints, RegionsNameTheirPartitionsHosts) {
  const std::pair<const char*, const char*> cases[] = {
      {"us-east-1", "s3.us-east-1.amazonaws.com"},
      {"us-gov-west-1", "s3.us-gov-west-1.amazonaws.com"},
      {"cn-north-1", "s3.cn-north-1.amazonaws.com.cn"},
      {"cn-northwest-1", "s3.cn-northwest-1.amazonaws.com.cn"},
  };
  for (const auto& [region, host] : cases) {
    auto ep = aws::ResolveEndpoint("s3", region, "");
    ASSERT_TRUE(ep) << region;
    EXPECT_EQ(ep->Host, host);
    EXPECT_EQ(ep->Scheme, "https");
    EXPECT_FALSE(ep->Override);
  }
  EXPECT_EQ(aws::ResolveEndpoint("sqs", "eu-west-1", "")->Host, "sqs.eu-west-1.amazonaws.com");
}

TEST_F(Endpoints, RegionThatWouldChangeTheHostIsRefused) {
  for (const char* region : {"", "evil.com/", "us-east-1.evil.com", "US-EAST-1", "a b", "-x"}) {
    auto ep = aws::ResolveEndpoint("s3", region, "");
    ASSERT_FALSE(ep) << region;
    EXPECT_TRUE(ep.error().Is(base::ErrorKind::kInvalid));
  }
}

TEST_F(Endpoints, OverridesComeFromConfigThenServiceThenGeneralVariable) {
  ASSERT_TRUE(os::Setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9000/"));
  auto ep = aws::ResolveEndpoint("s3", "us-east-1", "");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->Scheme, "http");
  EXPECT_EQ(ep->Host, "127.0.0.1:9000");
  EXPECT_EQ(ep->PathPrefix, "");
  EXPECT_TRUE(ep->Override);
  ASSERT_TRUE(os::Setenv("AWS_ENDPOINT_URL_SQS", "https://localhost:4566/prefix/"));
  EXPECT_EQ(aws::ResolveEndpoint("sqs", "us-east-1", "")->Host, "localhost:4566");
  EXPECT_EQ(aws::ResolveEndpoint("sqs", "us-east-1", "")->PathPrefix, "/prefix");
  EXPECT_EQ(aws::ResolveEndpoint("s3", "us-east-1", "")->Host, "127.0.0.1:9000");
  EXPECT_EQ(aws::ResolveEndpoint("s3", "us-east-1", "https://s3.local")->Host, "s3.local");
  EXPECT_FALSE(aws::ResolveEndpoint("s3", "us-east-1", "ftp://x"));
}

TEST_F(Endpoints, BucketsEnterTheHostOnlyWhenTheyAreOneLabel) {
  aws::Endpoint real;
  real.Host = "s3.us-east-1.amazonaws.com";
  aws::Endpoint local;
  local.Host = "127.0.0.1:9000";
  local.Override = true;
  using S = aws::BucketStyle;
  EXPECT_EQ(*aws::BucketAddressing("my-bucket", real), S::kVirtualHost);
  EXPECT_EQ(*aws::BucketAddressing("logs.example.com", real), S::kPath);
  EXPECT_EQ(*aws::BucketAddressing("Legacy_Bucket", real), S::kPath);
  EXPECT_EQ(*aws::BucketAddressing("my-bucket", local), S::kPath);
  for (const char* bad : {"evil.test/x?", "", "..", "a b", "a#b", "a@b", "x:80"}) {
    auto style = aws::BucketAddressing(bad, real);
    ASSERT_FALSE(style) << bad;
    EXPECT_TRUE(style.error().Is(base::ErrorKind::kInvalid));
  }
}

TEST(Errors, RefusalsCarryStatusCodeAndMessage) {
  net::HTTPResponse xml;
  xml.Status = 403;
  xml.Body =
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access &amp; "
      "Denied</Message><RequestId>R1</RequestId></Error>";
  base::Error e = aws::ResponseError("DeleteObject", xml, aws::ErrorBody::kXML);
  EXPECT_EQ(e.Text(), "DeleteObject: AccessDenied: Access & Denied (HTTP 403)");
  EXPECT_EQ(e.Status(), 403);
  EXPECT_TRUE(e.Is(base::ErrorKind::kStatus));
  EXPECT_EQ(aws::AsServiceError(e)->RequestID, "R1");

  net::HTTPResponse bare;
  bare.Status = 404;
  EXPECT_EQ(aws::ErrorCode(aws::ResponseError("HeadBucket", bare, aws::ErrorBody::kXML)),
            "NotFound");
  bare.Status = 501;
  EXPECT_EQ(aws::ErrorCode(aws::ResponseError("X", bare, aws::ErrorBody::kXML)), "NotImplemented");

  net::HTTPResponse json;
  json.Status = 400;
  json.Body = R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"no queue"})";
  EXPECT_EQ(aws::ErrorCode(aws::ResponseError("SQS", json, aws::ErrorBody::kJSON)),
            "QueueDoesNotExist");
  json.Headers.Add("x-amzn-query-error", "AWS.SimpleQueueService.NonExistentQueue;Sender");
  base::Error q = aws::ResponseError("SQS", json, aws::ErrorBody::kJSON);
  EXPECT_EQ(aws::ErrorCode(q), "AWS.SimpleQueueService.NonExistentQueue");
  EXPECT_EQ(aws::AsServiceError(q)->Message, "no queue");
}

TEST(Retry, WhatIsRetriedAndHowLongItWaits) {
  auto status = [](int s, const char* code = "") {
    net::HTTPResponse r;
    r.Status = s;
    if (*code) r.Body = std::string("<Error><Code>") + code + "</Code></Error>";
    return aws::ResponseError("Op", r, aws::ErrorBody::kXML);
  };
  using P = aws::RetryPolicy;
  EXPECT_TRUE(P::DefaultShouldRetry(base::Error("Recv failure: Connection reset by peer")));
  EXPECT_TRUE(P::DefaultShouldRetry(status(503)));
  EXPECT_TRUE(P::DefaultShouldRetry(status(429)));
  EXPECT_TRUE(P::DefaultShouldRetry(status(400, "RequestTimeout")));
  EXPECT_TRUE(P::DefaultShouldRetry(status(503, "SlowDown")));
  EXPECT_FALSE(P::DefaultShouldRetry(status(501)));
  EXPECT_FALSE(P::DefaultShouldRetry(status(403, "AccessDenied")));
  EXPECT_FALSE(P::DefaultShouldRetry(status(404)));
  EXPECT_FALSE(P::DefaultShouldRetry(base::Error(base::ErrCancelled)));
  EXPECT_FALSE(P::DefaultShouldRetry(base::Error("bad", base::ErrorKind::kCertificate)));
  P p;
  for (int i = 0; i < 40; i++) {
    EXPECT_LE(p.Delay(i), std::min(p.MaxDelay, p.BaseDelay * (int64_t{1} << std::min(i, 20))));
    EXPECT_GE(p.Delay(i), base::Duration(0));
  }
}

}  // namespace
