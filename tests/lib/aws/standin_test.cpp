// The SQS client against the scripted AWS stand-in, which checks every signature with an
// independent signer. Run by the end-to-end suite, which starts the stand-in and names it in
// AWS_STANDIN_URL and AWS_STANDIN_QUEUE (a queue holding the messages "one" and "two");
// skipped otherwise.
#include <gtest/gtest.h>

#include "lib/aws/errors.h"
#include "lib/aws/sqs.h"
#include "os/env.h"

namespace {

class AgainstStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = os::Getenv("AWS_STANDIN_URL");
    queue_ = os::Getenv("AWS_STANDIN_QUEUE");
    if (url_.empty() || queue_.empty()) GTEST_SKIP() << "no AWS stand-in named";
    aws::Config c;
    c.Region = "us-west-2";
    c.Creds = {os::Getenv("AWS_STANDIN_KEY"), os::Getenv("AWS_STANDIN_SECRET"), ""};
    c.EndpointURL = url_;
    client_ = std::move(*aws::SQSClient::New(c));
  }
  std::string url_, queue_;
  std::unique_ptr<aws::SQSClient> client_;
};

TEST_F(AgainstStandin, ReceiveRenewAndDelete) {
  const base::Context ctx;
  aws::ReceiveMessageInput in{queue_, 10, 60, 1};
  auto got = client_->ReceiveMessage(ctx, in);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  std::vector<std::string> bodies{*(*got)[0].Body, *(*got)[1].Body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"}));

  std::vector<aws::ChangeVisibilityEntry> renew;
  std::vector<aws::DeleteEntry> del;
  for (size_t i = 0; i < got->size(); i++) {
    renew.push_back({std::to_string(i), *(*got)[i].ReceiptHandle, 60});
    del.push_back({std::to_string(i), *(*got)[i].ReceiptHandle});
  }
  renew.push_back({"2", "no-such-handle", 60});
  auto renewed = client_->ChangeMessageVisibilityBatch(ctx, queue_, renew);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(renewed->Successful.size(), 2u);
  ASSERT_EQ(renewed->Failed.size(), 1u);
  EXPECT_EQ(*renewed->Failed[0].ID, "2");
  EXPECT_EQ(renewed->Failed[0].Code, "ReceiptHandleIsInvalid");

  auto deleted = client_->DeleteMessageBatch(ctx, queue_, del);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->Successful.size(), 2u);
  EXPECT_TRUE(deleted->Failed.empty());
  auto empty = client_->ReceiveMessage(ctx, {queue_, 10, 60, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(AgainstStandin, AMissingQueueIsNamedByItsCode) {
  auto got = client_->ReceiveMessage(base::Context(), {queue_ + "-missing", 1, 60, 0});
  ASSERT_FALSE(got);
  EXPECT_EQ(aws::ErrorCode(got.error()), "AWS.SimpleQueueService.NonExistentQueue");
  EXPECT_EQ(got.error().Status(), 400);
}

}  // namespace
