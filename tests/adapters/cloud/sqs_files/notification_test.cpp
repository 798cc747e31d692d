// Which objects a notification names, in every shape we read, and which notifications are
// left in the queue.
#include "adapters/cloud/sqs_files/notification.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace {

using vrx_sqs_files::notificationPaths;
using vrx_sqs_files::notifiedObject;
using vrx_sqs_files::ParseNotification;

// The members are a fixed bucket, the path to the bucket and the path to the keys. A path steps
// through lists without an index: files/path reaches the path of each file.
const notificationPaths kDefault{"", "bucket", "files/path"};
const notificationPaths kS3Event{"", "Records/s3/bucket/name", "Records/s3/object/key"};

// Writes each object as bucket:key@version; so that an empty version stays visible, as in b:k1@;.
std::string list(const std::vector<notifiedObject>& objects) {
  std::string out;
  for (const auto& o : objects) out += o.bucket + ":" + o.key + "@" + o.versionID + ";";
  return out;
}

TEST(ParseNotification, ReadsEveryShape) {
  const std::string s3event =
      R"({"Records":[{"s3":{"bucket":{"name":"b1"},"object":{"key":"a b","versionId":"v1"}}},)"
      R"({"s3":{"bucket":{"name":"other"},"object":{"key":"k2","versionId":"v2"}}}]})";
  // EventBridge spells the version "version-id" where an S3 event has "versionId", so both
  // spellings have to be read.
  const std::string eventbridge =
      R"({"detail":{"bucket":{"name":"eb"},"object":{"key":"x/y.gz","version-id":"v9"}}})";
  struct Case {
    const char* name;
    std::string body;
    notificationPaths paths;
    // An empty text means that the notification must be refused.
    std::string want;
  };
  // A version belongs to an object of one bucket. With the bucket fixed to b1, the second record
  // still yields k2, but its v2 is dropped because that record names another bucket. In the
  // wrapped event, Message is a text that itself holds JSON, and the path continues into it as if
  // it were an object.
  const std::vector<Case> cases = {
      {"the default document", R"({"bucket":"b","files":[{"path":"k1"},{"path":"k2"}]})", kDefault,
       "b:k1@;b:k2@;"},
      // The second record names a bucket the notification also names: read from there.
      {"an S3 event", s3event, kS3Event, "b1:a b@v1;other:k2@v2;"},
      {"an S3 event with a fixed bucket",
       s3event,
       {"b1", "", "Records/s3/object/key"},
       "b1:a b@v1;b1:k2@;"},
      {"an EventBridge event",
       eventbridge,
       {"", "detail/bucket/name", "detail/object/key"},
       "eb:x/y.gz@v9;"},
      {"an EventBridge event wrapped as text",
       R"({"Type":"Notification","Message":)" + base::WriteJSON(base::Value(eventbridge)) + "}",
       {"", "Message/detail/bucket/name", "Message/detail/object/key"},
       "eb:x/y.gz@v9;"},
      {"a record without a key member",
       R"({"Records":[{"s3":{"bucket":{"name":"b"},"object":{"size":1}}}]})", kS3Event, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseNotification(c.body, c.paths);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(list(*got), c.want) << c.name;
  }
}

TEST(ParseNotification, ARecordOfAnUnnamedBucketIsReadFromTheFirstWithoutVersion) {
  // The bucket path reaches only b1 here.
  const std::string body =
      R"({"bucket":"b1","Records":[{"s3":{"bucket":{"name":"b1"},"object":{"key":"k1","versionId":"v1"}}},)"
      R"({"s3":{"bucket":{"name":"b2"},"object":{"key":"k2","versionId":"v2"}}}]})";
  // Both keys are found but only b1 is known as a bucket. v2 belongs to the object in b2, and
  // asking b1 for that version would name something that does not exist there, so k2 goes without
  // one.
  auto got = ParseNotification(body, {"", "bucket", "Records/s3/object/key"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(list(*got), "b1:k1@v1;b1:k2@;");
}

TEST(ParseNotification, RetainsWhatCanNeverBeProcessed) {
  struct Case {
    std::optional<std::string> body;
    notificationPaths paths;
    // Left empty where the refusal matters but its wording is not checked.
    std::string text;
    bool testEvent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kDefault, "missing notification body", false},
      {"[1,2]", kDefault, "", false},
      {"{not json", kDefault, "", false},
      {R"({"Records":[{"s3":{"bucket":{"name":"b"},"object":{"key":"k"}}}]})", kDefault,
       "notification missing bucket or files", false},
      {R"({"bucket":"b","files":[]})", kDefault, "notification missing bucket or files", false},
      {R"({"Service":"Amazon S3","Event":"s3:TestEvent","Bucket":"b"})", kS3Event,
       "S3 TestEvent control notice retained for queue redrive/DLQ", true},
  };
  for (const auto& c : cases) {
    auto got = ParseNotification(c.body, c.paths);
    ASSERT_FALSE(got) << c.body.value_or("(none)");
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
    // The two kinds of refusal exclude each other: a test notice is recognised by errS3TestEvent
    // and is not a permanentNotificationError, while each other case here is the reverse.
    EXPECT_EQ(got.error().Is(vrx_sqs_files::errS3TestEvent), c.testEvent);
    EXPECT_EQ(got.error().As<vrx_sqs_files::permanentNotificationError>() != nullptr, !c.testEvent)
        << c.body.value_or("(none)");
  }
  // Not a test notice: it has Records, or another service sent it.
  auto records = ParseNotification(
      R"({"Service":"Amazon S3","Event":"s3:TestEvent","Records":[{"s3":{"bucket":{"name":"b"},"object":{"key":"k"}}}]})",
      kS3Event);
  // Having Records is enough for it to be read as an ordinary event, despite its Service and Event
  // members.
  ASSERT_TRUE(records);
  auto other = ParseNotification(R"({"Service":"Other","Event":"s3:TestEvent"})", kS3Event);
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(vrx_sqs_files::errS3TestEvent));
}

}  // namespace
