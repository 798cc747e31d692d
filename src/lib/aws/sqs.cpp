/*
 * Each public call builds a JSON object, posts it through call() and reads the JSON answer back
 * into plain structs. The two batch calls share parseBatch, while ReceiveMessage picks its
 * messages apart itself. Fields of an unexpected type are mostly treated as absent, but an answer
 * that is not a JSON object is an error. A batch call that succeeds as a request can still report
 * entries that failed, so callers must look at Failed as well.
 */
#include "lib/aws/sqs.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json.h"

namespace aws {
namespace {

// A missing key, a null and a value of another type all give nullopt, while an empty string stays
// an empty string. Callers that don't need the difference add value_or("").
std::optional<std::string> optText(const base::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

base::Expected<base::Object> parseObject(std::string_view op, const std::string& body) {
  // An empty body counts as an empty object, so it reads as no messages or as a batch with no
  // results instead of a malformed answer.
  auto v = base::ParseJSON(body.empty() ? std::string_view("{}") : std::string_view(body));
  if (!v || !v->is_object()) {
    return base::Error(fmt::format("{}: malformed answer", op), base::ErrorKind::kInvalid);
  }
  return std::move(v->as_object());
}

// A list that is missing or not an array stays empty. An element that is not an object is still
// added, with its ID unset, so the output keeps one entry per element of the answer.
base::Expected<BatchOutput> parseBatch(std::string_view op, const std::string& body) {
  TRY_ASSIGN(const base::Object o, parseObject(op, body));
  BatchOutput out;
  if (auto it = o.find("Successful"); it != o.end() && it->value().is_array()) {
    for (const auto& e : it->value().as_array()) {
      BatchSuccess s;
      if (e.is_object()) s.ID = optText(e.as_object(), "Id");
      out.Successful.push_back(std::move(s));
    }
  }
  if (auto it = o.find("Failed"); it != o.end() && it->value().is_array()) {
    for (const auto& e : it->value().as_array()) {
      BatchFailure f;
      if (e.is_object()) {
        const base::Object& fo = e.as_object();
        f.ID = optText(fo, "Id");
        f.Code = optText(fo, "Code").value_or("");
        f.Message = optText(fo, "Message").value_or("");
        if (auto sf = fo.find("SenderFault"); sf != fo.end() && sf->value().is_bool()) {
          f.SenderFault = sf->value().as_bool();
        }
      }
      out.Failed.push_back(std::move(f));
    }
  }
  return out;
}

boost::json::array strings(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

base::Expected<std::unique_ptr<SQSClient>> SQSClient::New(Config config) {
  TRY_ASSIGN(Endpoint ep, ResolveEndpoint("sqs", config.Region, config.EndpointURL));
  if (ep.Override && !config.Region.empty()) TRY(CheckRegion(config.Region));
  return std::unique_ptr<SQSClient>(
      new SQSClient(Transport(std::move(config), "sqs", std::move(ep), ErrorBody::kJSON)));
}

// The way out for every operation. The path is the same for all of them because the queue is named
// by QueueUrl in the body and the operation by the X-Amz-Target header, e.g.
// "AmazonSQS.DeleteMessageBatch".
base::Expected<std::string> SQSClient::call(const base::Context& ctx, const std::string& op,
                                            std::string body) const {
  ServiceRequest req;
  req.Operation = "SQS " + op;
  req.Method = "POST";
  req.Path = transport_.GetEndpoint().PathPrefix + "/";
  req.Headers.Set("Content-Type", "application/x-amz-json-1.0");
  req.Headers.Set("X-Amz-Target", "AmazonSQS." + op);
  // Error codes as the query protocol named them, which callers compare with.
  req.Headers.Set("X-Amzn-Query-Mode", "true");
  req.Body = std::move(body);
  TRY_ASSIGN(net::HTTPResponse resp, transport_.Send(ctx, req));
  return std::move(resp.Body);
}

base::Expected<std::vector<SQSMessage>> SQSClient::ReceiveMessage(
    const base::Context& ctx, const ReceiveMessageInput& in) const {
  boost::json::object req;
  req["QueueUrl"] = in.QueueURL;
  if (in.MaxNumberOfMessages > 0) req["MaxNumberOfMessages"] = in.MaxNumberOfMessages;
  // Sent whenever it is set, so an explicit 0 differs from leaving the queue's own timeout in
  // force.
  if (in.VisibilityTimeout) req["VisibilityTimeout"] = *in.VisibilityTimeout;
  // Always sent, so 0 asks for a short poll even on a queue that is set up for long polling.
  req["WaitTimeSeconds"] = in.WaitTimeSeconds;
  if (!in.AttributeNames.empty()) req["AttributeNames"] = strings(in.AttributeNames);
  if (!in.MessageAttributeNames.empty()) {
    req["MessageAttributeNames"] = strings(in.MessageAttributeNames);
  }
  TRY_ASSIGN(const std::string body, call(ctx, "ReceiveMessage", base::WriteJSON(req)));
  TRY_ASSIGN(const base::Object o, parseObject("SQS ReceiveMessage", body));
  std::vector<SQSMessage> out;
  auto it = o.find("Messages");
  // No "Messages" member is the normal answer of a queue with nothing to deliver, hence an empty
  // list and not an error.
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& e : it->value().as_array()) {
    // One malformed element fails the whole call, and the messages read before it are dropped with
    // it.
    if (!e.is_object()) {
      return base::Error("SQS ReceiveMessage: malformed message", base::ErrorKind::kInvalid);
    }
    const base::Object& m = e.as_object();
    SQSMessage msg;
    msg.MessageID = optText(m, "MessageId").value_or("");
    msg.ReceiptHandle = optText(m, "ReceiptHandle");
    msg.Body = optText(m, "Body");
    msg.MD5OfBody = optText(m, "MD5OfBody").value_or("");
    if (auto a = m.find("Attributes"); a != m.end() && a->value().is_object()) {
      for (const auto& [k, v] : a->value().as_object()) {
        // Attribute values that are not strings are skipped without an error.
        if (v.is_string()) msg.Attributes[std::string(k)] = std::string(v.as_string());
      }
    }
    // msg.Body tests presence, not content, so an empty body that comes with a digest is compared
    // too.
    if (msg.Body && !msg.MD5OfBody.empty() && base::Md5Hex(*msg.Body) != msg.MD5OfBody) {
      return base::Error(fmt::format("SQS ReceiveMessage: body of message {} does not match "
                                     "its MD5 digest",
                                     msg.MessageID),
                         base::ErrorKind::kIO);
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Sends all entries in one request, with no splitting or count check here; SQS takes at most 10
// per batch. The ID ties a result to its entry, so IDs must differ within one call.
base::Expected<BatchOutput> SQSClient::ChangeMessageVisibilityBatch(
    const base::Context& ctx, const std::string& queueURL,
    const std::vector<ChangeVisibilityEntry>& entries) const {
  boost::json::object req;
  req["QueueUrl"] = queueURL;
  boost::json::array list;
  for (const auto& e : entries) {
    // A VisibilityTimeout of 0 makes the message available to other receivers at once.
    list.push_back(boost::json::object{{"Id", e.ID},
                                       {"ReceiptHandle", e.ReceiptHandle},
                                       {"VisibilityTimeout", e.VisibilityTimeout}});
  }
  req["Entries"] = std::move(list);
  TRY_ASSIGN(const std::string body,
             call(ctx, "ChangeMessageVisibilityBatch", base::WriteJSON(req)));
  return parseBatch("SQS ChangeMessageVisibilityBatch", body);
}

// Follows the same pattern and the same batch limit as the visibility change.
base::Expected<BatchOutput> SQSClient::DeleteMessageBatch(
    const base::Context& ctx, const std::string& queueURL,
    const std::vector<DeleteEntry>& entries) const {
  boost::json::object req;
  req["QueueUrl"] = queueURL;
  boost::json::array list;
  for (const auto& e : entries) {
    // The receipt handle from ReceiveMessage identifies what to delete, not the message ID; "Id"
    // serves only to match up the results.
    list.push_back(boost::json::object{{"Id", e.ID}, {"ReceiptHandle", e.ReceiptHandle}});
  }
  req["Entries"] = std::move(list);
  TRY_ASSIGN(const std::string body, call(ctx, "DeleteMessageBatch", base::WriteJSON(req)));
  return parseBatch("SQS DeleteMessageBatch", body);
}

}  // namespace aws
