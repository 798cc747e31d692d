// Our SQS client over its JSON protocol: receive, batch visibility change and batch delete.
// Every received body is checked against its MD5 digest. Members that the service may leave
// out are optional, so callers can tell a missing body or receipt handle from an empty one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/aws/config.h"
#include "lib/aws/transport.h"

namespace aws {

struct SQSMessage {
  std::string MessageID;
  std::optional<std::string> ReceiptHandle;
  std::optional<std::string> Body;
  std::string MD5OfBody;
  std::map<std::string, std::string> Attributes;
};

struct ReceiveMessageInput {
  std::string QueueURL;
  int MaxNumberOfMessages = 0;           // 0: the service's default
  std::optional<int> VisibilityTimeout;  // seconds
  int WaitTimeSeconds = 0;
  std::vector<std::string> AttributeNames;
  std::vector<std::string> MessageAttributeNames;
};

struct ChangeVisibilityEntry {
  std::string ID;
  std::string ReceiptHandle;
  int VisibilityTimeout = 0;
};

struct DeleteEntry {
  std::string ID;
  std::string ReceiptHandle;
};

struct BatchSuccess {
  std::optional<std::string> ID;
};
struct BatchFailure {
  std::optional<std::string> ID;
  std::string Code;
  std::string Message;
  bool SenderFault = false;
};
struct BatchOutput {
  std::vector<BatchSuccess> Successful;
  std::vector<BatchFailure> Failed;
};

class SQSClient {
 public:
  // Fails with kInvalid for a region that cannot name a host.
  static base::Expected<std::unique_ptr<SQSClient>> New(Config config);

  const Config& GetConfig() const { return transport_.GetConfig(); }

  // A body whose MD5 differs from MD5OfBody fails the call: the messages stay in the queue
  // and return when their visibility lapses.
  base::Expected<std::vector<SQSMessage>> ReceiveMessage(const base::Context& ctx,
                                                         const ReceiveMessageInput& in) const;
  base::Expected<BatchOutput> ChangeMessageVisibilityBatch(
      const base::Context& ctx, const std::string& queueURL,
      const std::vector<ChangeVisibilityEntry>& entries) const;
  base::Expected<BatchOutput> DeleteMessageBatch(const base::Context& ctx,
                                                 const std::string& queueURL,
                                                 const std::vector<DeleteEntry>& entries) const;

 private:
  explicit SQSClient(Transport t) : transport_(std::move(t)) {}
  base::Expected<std::string> call(const base::Context& ctx, const std::string& op,
                                   std::string body) const;
  Transport transport_;
};

}  // namespace aws
