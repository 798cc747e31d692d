// The SQS client against a loopback server: the JSON requests it sends and how it reads
// messages, batch answers and refusals.
#include "lib/aws/sqs.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json.h"
#include "lib/aws/errors.h"
#include "os/env.h"
#include "test_server.h"

namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

std::unique_ptr<aws::SQSClient> clientFor(const TestHTTPServer& srv) {
  aws::Config c;
  c.Region = "us-east-1";
  c.Creds = {"AKID", "secret", ""};
  c.EndpointURL = srv.URL("");
  c.Retry.MaxRetries = 0;
  return std::move(*aws::SQSClient::New(c));
}

std::string reply(const std::string& json) {
  return TestHTTPServer::Response(200, json, {{"Content-Type", "application/x-amz-json-1.0"}});
}

TEST(SQSClient, ReceivesMessagesAndTellsAMissingBodyFromAnEmptyOne) {
  const std::string md5 = base::Md5Hex("hello");
  TestHTTPServer srv([&](const TestRequest&) {
    return reply(R"({"Messages":[{"MessageId":"m1","ReceiptHandle":"r1","Body":"hello",)"
                 R"("MD5OfBody":")" +
                 md5 +
                 R"("},{"MessageId":"m2","ReceiptHandle":""},)"
                 R"({"MessageId":"m3","Body":""}]})");
  });
  auto c = clientFor(srv);
  aws::ReceiveMessageInput in{"https://q/1/queue", 10, 60, 5};
  auto got = c->ReceiveMessage(base::Context(), in);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(*(*got)[0].Body, "hello");
  EXPECT_EQ(*(*got)[0].ReceiptHandle, "r1");
  EXPECT_FALSE((*got)[1].Body.has_value());
  EXPECT_EQ(*(*got)[1].ReceiptHandle, "");
  EXPECT_EQ(*(*got)[2].Body, "");
  EXPECT_FALSE((*got)[2].ReceiptHandle.has_value());

  const TestRequest req = srv.Requests().at(0);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/");
  EXPECT_EQ(req.Headers.Get("X-Amz-Target").value_or(""), "AmazonSQS.ReceiveMessage");
  EXPECT_EQ(req.Headers.Get("Content-Type").value_or(""), "application/x-amz-json-1.0");
  auto body = base::ParseJSON(req.Body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("QueueUrl").as_string(), "https://q/1/queue");
  EXPECT_EQ(body->at("MaxNumberOfMessages").to_number<int>(), 10);
  EXPECT_EQ(body->at("VisibilityTimeout").to_number<int>(), 60);
  EXPECT_EQ(body->at("WaitTimeSeconds").to_number<int>(), 5);
}

TEST(SQSClient, ABodyThatDoesNotMatchItsDigestFailsTheReceive) {
  TestHTTPServer srv([&](const TestRequest&) {
    return reply(R"({"Messages":[{"MessageId":"m1","ReceiptHandle":"r","Body":"hello",)"
                 R"("MD5OfBody":"00000000000000000000000000000000"}]})");
  });
  auto got = clientFor(srv)->ReceiveMessage(base::Context(), {"q"});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("MD5"), std::string::npos);
}

TEST(SQSClient, BatchAnswersKeepEveryEntryAndItsCode) {
  TestHTTPServer srv([&](const TestRequest&) {
    return reply(R"({"Successful":[{"Id":"0"},{}],"Failed":[{"Id":"1","Code":)"
                 R"("ReceiptHandleIsInvalid","Message":"expired","SenderFault":true}]})");
  });
  auto c = clientFor(srv);
  auto vis = c->ChangeMessageVisibilityBatch(base::Context(), "q", {{"0", "r0", 60}});
  ASSERT_TRUE(vis) << vis.error().Text();
  ASSERT_EQ(vis->Successful.size(), 2u);
  EXPECT_EQ(*vis->Successful[0].ID, "0");
  EXPECT_FALSE(vis->Successful[1].ID.has_value());
  ASSERT_EQ(vis->Failed.size(), 1u);
  EXPECT_EQ(vis->Failed[0].Code, "ReceiptHandleIsInvalid");
  EXPECT_EQ(vis->Failed[0].Message, "expired");
  EXPECT_TRUE(vis->Failed[0].SenderFault);
  auto del = c->DeleteMessageBatch(base::Context(), "q", {{"0", "r0"}, {"1", "r1"}});
  ASSERT_TRUE(del);
  auto sent = base::ParseJSON(srv.Requests().at(1).Body);
  EXPECT_EQ(sent->at("Entries").as_array().size(), 2u);
  EXPECT_EQ(sent->at("Entries").as_array()[1].at("ReceiptHandle").as_string(), "r1");
  auto visSent = base::ParseJSON(srv.Requests().at(0).Body);
  EXPECT_EQ(visSent->at("Entries").as_array()[0].at("VisibilityTimeout").to_number<int>(), 60);
}

TEST(SQSClient, RefusalsCarryTheQueryCompatibleCode) {
  TestHTTPServer srv([&](const TestRequest&) {
    return TestHTTPServer::Response(
        400, R"({"__type":"com.amazon.coral.service#AccessDeniedException","message":"no"})",
        {{"x-amzn-query-error", "AccessDenied;Sender"}});
  });
  auto got = clientFor(srv)->DeleteMessageBatch(base::Context(), "q", {{"0", "r"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Status(), 400);
  EXPECT_EQ(aws::ErrorCode(got.error()), "AccessDenied");
  EXPECT_EQ(aws::AsServiceError(got.error())->Message, "no");
}

// A client made without an HTTP client of its own goes through the proxy that the standard
// variables name, as an administrator's proxy setting expects.
TEST(SQSClient, GoesThroughTheProxyThatTheEnvironmentNames) {
  TestHTTPServer proxy([&](const TestRequest&) { return reply(R"({"Messages":[]})"); });
  (void)os::Setenv("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.Port()));
  aws::Config c;
  c.Region = "us-east-1";
  c.Creds = {"AKID", "secret", ""};
  c.EndpointURL = "http://sqs.hv-test.invalid";
  c.Retry.MaxRetries = 0;
  auto got =
      (*aws::SQSClient::New(c))->ReceiveMessage(base::Context(), {"https://q/1/queue", 10, 60, 0});
  (void)os::Unsetenv("HTTP_PROXY");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Target, "http://sqs.hv-test.invalid/");
}

}  // namespace
