// Reading notified objects from a loopback S3: which failures complete an object, which skip
// it, which fail the batch, and how a bucket that denies version reads is read.
#include "adapters/cloud/sqs_files/objects.h"
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/cloud/sqs_files/notification.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using nettest::TestHTTPServer;
using nettest::TestRequest;
using vrx_sqs_files::objectReader;

aws::Config configFor(const TestHTTPServer& srv) {
  aws::Config c;
  c.Region = "us-east-1";
  c.Creds = {"AKID", "secret", ""};
  c.EndpointURL = srv.URL("");
  c.Retry.MaxRetries = 0;
  return c;
}

std::string object(const std::string& data) {
  return TestHTTPServer::Response(206, data,
                                  {{"ETag", "\"e\""},
                                   {"Content-Range", "bytes 0-" + std::to_string(data.size() - 1) +
                                                         "/" + std::to_string(data.size())}});
}

std::string s3Error(int status, const std::string& code,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  return TestHTTPServer::Response(status, "<Error><Code>" + code + "</Code></Error>", headers);
}

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(PARQUET_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One bucket "b" in eu-west-1. Keys: "here", "gone" (404), "marker" (a delete marker when read
// by version), "denied" (403 when read by version), "bad.bin" (no valid Parquet file),
// "lzo.parquet" (a sound Parquet file whose columns name the LZO codec, which we cannot read).
struct Store {
  TestHTTPServer srv{[](const TestRequest& r) {
    if (r.Method == "HEAD") {
      if (r.Target == "/b")
        return TestHTTPServer::Response(200, "", {{"x-amz-bucket-region", "eu-west-1"}});
      return TestHTTPServer::Response(404, "");
    }
    const bool versioned = r.Target.find("versionId=") != std::string::npos;
    const std::string key = r.Target.substr(3, r.Target.find('?') - 3);
    if (key == "gone") return s3Error(404, "NoSuchKey");
    if (key == "marker" && versioned) {
      return s3Error(405, "MethodNotAllowed", {{"x-amz-delete-marker", "true"}});
    }
    if (key == "denied" && versioned) return s3Error(403, "AccessDenied");
    if (key == "bad.bin") return object("PAR1PAR1");
    if (key == "lzo.parquet") return object(readFixture("lzo_codec.parquet"));
    return object("data of " + key);
  }};
  std::vector<std::string> warnings;
  base::FakeClock clock;
  objectReader reader{configFor(srv), [this](const std::string& w) { warnings.push_back(w); },
                      clock};

  base::Expected<utils::BundleData> Read(const std::string& key, const std::string& version = "") {
    auto r = reader.downloaderForBucket(base::Context(), "b");
    if (!r) return r.error();
    return reader.read(base::Context(), **r, "b", key, version);
  }
  size_t VersionedGets(const std::string& key) {
    size_t n = 0;
    for (const auto& r : srv.Requests()) {
      if (r.Method == "GET" && r.Target.rfind("/b/" + key + "?", 0) == 0 &&
          r.Target.find("versionId=") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
};

TEST(ObjectReader, ClassifiesWhatCannotBeShipped) {
  Store s;
  auto here = s.Read("here", "v1");
  ASSERT_TRUE(here) << here.error().Text();
  EXPECT_EQ(here->Data, "data of here");

  for (auto [key, version] : {std::pair{"gone", ""}, {"marker", "v1"}}) {
    auto got = s.Read(key, version);
    ASSERT_FALSE(got) << key;
    EXPECT_NE(got.error().As<vrx_sqs_files::absentSourceError>(), nullptr) << got.error().Text();
  }
  auto bad = s.Read("bad.bin");
  ASSERT_FALSE(bad);
  const auto* u = bad.error().As<vrx_sqs_files::undecodableFileError>();
  ASSERT_NE(u, nullptr) << bad.error().Text();
  EXPECT_EQ(u->Bucket, "b");
  EXPECT_EQ(u->Key, "bad.bin");
  EXPECT_EQ(bad.error().Text().rfind("parquet decode bad.bin: ", 0), 0u) << bad.error().Text();

  // A codec this build lacks is no fault of the object's: it must not be deleted as undecodable.
  auto lzo = s.Read("lzo.parquet");
  ASSERT_FALSE(lzo);
  EXPECT_EQ(lzo.error().As<vrx_sqs_files::undecodableFileError>(), nullptr) << lzo.error().Text();
  EXPECT_TRUE(lzo.error().Is(base::ErrorKind::kUnsupported)) << lzo.error().Text();

  // The region was looked up once, and the bucket's client kept.
  size_t heads = 0;
  for (const auto& r : s.srv.Requests()) heads += r.Method == "HEAD";
  EXPECT_EQ(heads, 1u);
}

TEST(ObjectReader, ABucketThatDeniesVersionsIsReadAsItIsForAnHour) {
  Store s;
  auto first = s.Read("denied", "v1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Data, "data of denied");
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0].rfind("S3 denied access to a notified object version.", 0), 0u);

  // During the back-off no version of the bucket is asked for.
  s.clock.Advance(59min);
  ASSERT_TRUE(s.Read("here", "v2"));
  EXPECT_EQ(s.VersionedGets("here"), 0u);
  // After it, one read probes; a denied probe starts the hour again, without a new warning.
  s.clock.Advance(2min);
  ASSERT_TRUE(s.Read("denied", "v1"));
  EXPECT_EQ(s.VersionedGets("denied"), 2u);
  ASSERT_TRUE(s.Read("here", "v2"));
  EXPECT_EQ(s.VersionedGets("here"), 0u);
  // A probe that gets through ends the back-off.
  s.clock.Advance(61min);
  ASSERT_TRUE(s.Read("here", "v2"));
  ASSERT_TRUE(s.Read("here", "v3"));
  EXPECT_EQ(s.VersionedGets("here"), 2u);
  EXPECT_EQ(s.warnings.size(), 1u);
}

TEST(ObjectReader, ARegionLookupThatFailsNamesTheBucket) {
  Store s;
  auto got = s.reader.downloaderForBucket(base::Context(), "nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("s3.Region for bucket \"nope\": ", 0), 0u)
      << got.error().Text();
}

// Batches that meet a bucket while its region is being looked up wait for that lookup; every
// one of them must get the reader once it is made, not only the first to wake. A batch's
// context has no deadline, so one left waiting would hold its messages for good.
TEST(ObjectReader, EveryBatchWaitingOnALookupGetsTheReader) {
  std::mutex mu;
  std::condition_variable cv;
  bool lookingUp = false, release = false;
  size_t finished = 0;
  TestHTTPServer srv([&](const TestRequest& r) {
    if (r.Method != "HEAD") return TestHTTPServer::Response(404, "");
    std::unique_lock lock(mu);
    lookingUp = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return TestHTTPServer::Response(200, "", {{"x-amz-bucket-region", "eu-west-1"}});
  });
  objectReader reader(configFor(srv), nullptr);
  base::CancelSource batches;
  std::vector<std::optional<base::Expected<std::shared_ptr<vrx_sqs_files::bucketReader>>>> got(5);
  std::vector<std::thread> threads;
  auto batch = [&](size_t i) {
    threads.emplace_back([&, i] {
      got[i] = reader.downloaderForBucket(batches.GetContext(), "b");
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    });
  };
  batch(0);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return lookingUp; }));
  }
  for (size_t i = 1; i < got.size(); ++i) batch(i);
  // Time for the others to come to wait on the lookup; one that comes later finds the reader
  // made and shows nothing.
  std::this_thread::sleep_for(200ms);
  size_t stuck = 0;
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return finished == got.size(); });
    stuck = got.size() - finished;
  }
  batches.Cancel();  // lets a batch that was never woken go, so the test ends
  for (auto& t : threads) t.join();
  ASSERT_EQ(stuck, 0u) << "batches never woken";
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].has_value());
    ASSERT_TRUE(*got[i]) << i << ": " << got[i]->error().Text();
    EXPECT_EQ(**got[i], **got[0]);
  }
}

}  // namespace
