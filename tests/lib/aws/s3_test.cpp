// The S3 client against a loopback server of the test's own: what goes on the wire (paths,
// queries, conditions) and how answers are read, including the ranged downloader.
#include "lib/aws/s3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include "lib/aws/errors.h"
#include "test_server.h"

namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

aws::Config configFor(const std::string& url) {
  aws::Config c;
  c.Region = "us-west-2";
  c.Creds = {"AKID", "secret", ""};
  c.EndpointURL = url;
  c.Retry.MaxRetries = 1;
  c.Retry.BaseDelay = std::chrono::milliseconds(1);
  return c;
}

std::unique_ptr<aws::S3Client> clientFor(const TestHTTPServer& srv) {
  return std::move(*aws::S3Client::New(configFor(srv.URL(""))));
}

// An object served by range, whose tag can change between requests.
struct RangedObject {
  std::mutex mu;
  std::string data;
  std::string etag = "\"v1\"";
  std::function<void(int request)> afterRequest;
  std::atomic<int> requests{0};

  std::string Serve(const TestRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    const int n = requests++;
    std::string out;
    auto ifMatch = req.Headers.Get("If-Match");
    if (ifMatch && *ifMatch != etag) {
      out = TestHTTPServer::Response(412, "<Error><Code>PreconditionFailed</Code></Error>");
    } else {
      std::string r(req.Headers.Get("Range").value_or("bytes=0-0"));
      r.erase(0, 6);
      int64_t a = 0, b = 0;
      std::from_chars(r.data(), r.data() + r.find('-'), a);
      std::from_chars(r.data() + r.find('-') + 1, r.data() + r.size(), b);
      const auto size = static_cast<int64_t>(data.size());
      if (a >= size) {
        out = TestHTTPServer::Response(416, "<Error><Code>InvalidRange</Code></Error>",
                                       {{"Content-Range", "bytes */" + std::to_string(size)}});
      } else {
        b = std::min(b, size - 1);
        out = TestHTTPServer::Response(
            206, data.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)),
            {{"ETag", etag}, {"Content-Range", fmt::format("bytes {}-{}/{}", a, b, size)}});
      }
    }
    if (afterRequest) afterRequest(n);
    return out;
  }
};

TEST(S3Client, KeysAreEscapedOnceWithTheirDotSegmentsKept) {
  TestHTTPServer srv([](const TestRequest&) {
    return TestHTTPServer::Response(200, "ok", {{"ETag", "\"e\""}, {"x-amz-version-id", "v9"}});
  });
  auto c = clientFor(srv);
  auto got = c->GetObject(base::Context(), {"bkt", "a b+c/\xc3\xbc/../x", "v 1"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Body, "ok");
  EXPECT_EQ(got->Output.ETag, "\"e\"");
  EXPECT_EQ(got->Output.VersionID, "v9");
  const TestRequest req = srv.Requests().at(0);
  EXPECT_EQ(req.Target, "/bkt/a%20b%2Bc/%C3%BC/../x?versionId=v%201");
  EXPECT_EQ(req.Headers.Get("Accept-Encoding").value_or(""), "identity");
  EXPECT_NE(req.Headers.Get("Authorization").value_or("").find("Credential=AKID/"),
            std::string::npos);
}

TEST(S3Client, ListingsArePagedAndTheirKeysDecoded) {
  TestHTTPServer srv([](const TestRequest&) {
    return TestHTTPServer::Response(
        200,
        "<?xml version=\"1.0\"?><ListBucketResult><EncodingType>url</EncodingType>"
        "<IsTruncated>true</IsTruncated><NextContinuationToken>t/2</NextContinuationToken>"
        "<Contents><Key>a+b%2Bc</Key><Size>12</Size><ETag>&quot;x&quot;</ETag></Contents>"
        "<Contents><Key>%E6%97%A5</Key><Size>0</Size></Contents></ListBucketResult>");
  });
  auto c = clientFor(srv);
  auto page = c->ListObjectsV2(base::Context(), {"bkt", "p q/", "t/1"});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Contents.size(), 2u);
  EXPECT_EQ(page->Contents[0].Key, "a b+c");
  EXPECT_EQ(page->Contents[0].Size, 12);
  EXPECT_EQ(page->Contents[0].ETag, "\"x\"");
  EXPECT_EQ(page->Contents[1].Key, "\xe6\x97\xa5");
  EXPECT_EQ(page->Contents[1].ETag, "");
  EXPECT_TRUE(page->IsTruncated);
  EXPECT_EQ(page->NextContinuationToken, "t/2");
  EXPECT_EQ(srv.Requests().at(0).Target,
            "/bkt?list-type=2&continuation-token=t%2F1&encoding-type=url&prefix=p%20q%2F");
}

TEST(S3Client, MalformedListingsAndSizesFail) {
  for (const char* body : {"not xml", "<Other/>",
                           "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents>"
                           "</ListBucketResult>"}) {
    TestHTTPServer srv([&](const TestRequest&) { return TestHTTPServer::Response(200, body); });
    EXPECT_FALSE(clientFor(srv)->ListObjectsV2(base::Context(), {"bkt"})) << body;
  }
}

TEST(S3Client, ABodyShorterThanAnnouncedIsNeverASuccess) {
  nettest::TestServer srv({}, [](nettest::Conn& c) {
    TestRequest req;
    if (!nettest::ReadRequest(c, req)) return;
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: \"e\"\r\n\r\nabc");
    c.Close();
  });
  aws::Config conf = configFor(fmt::format("http://127.0.0.1:{}", srv.Port()));
  conf.Retry.MaxRetries = 0;
  auto c = std::move(*aws::S3Client::New(conf));
  EXPECT_FALSE(c->GetObject(base::Context(), {"bkt", "k"}));
  aws::Downloader d(*c, 4, 2);
  EXPECT_FALSE(d.Download(base::Context(), {"bkt", "k"}));
}

TEST(S3Client, BucketRegionIsReadFromAnyAnswer) {
  TestHTTPServer srv([](const TestRequest& req) {
    if (req.Target == "/moved") {
      return TestHTTPServer::Response(301, "", {{"x-amz-bucket-region", "eu-central-1"}});
    }
    if (req.Target == "/denied") {
      return TestHTTPServer::Response(403, "", {{"x-amz-bucket-region", "us-gov-west-1"}});
    }
    return TestHTTPServer::Response(404, "");
  });
  auto c = clientFor(srv);
  EXPECT_EQ(*c->GetBucketRegion(base::Context(), "moved", "us-east-1"), "eu-central-1");
  EXPECT_EQ(*c->GetBucketRegion(base::Context(), "denied", "us-east-1"), "us-gov-west-1");
  auto missing = c->GetBucketRegion(base::Context(), "missing", "us-east-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(aws::ErrorCode(missing.error()), "NotFound");
  EXPECT_EQ(srv.Requests().at(0).Method, "HEAD");
}

TEST(S3Client, NoBucketNameThatIsNoNameIsSent) {
  TestHTTPServer srv([](const TestRequest&) { return TestHTTPServer::Response(200, ""); });
  auto c = clientFor(srv);
  EXPECT_FALSE(c->GetObject(base::Context(), {"evil.test/x?", "k"}));
  EXPECT_FALSE(c->ListObjectsV2(base::Context(), {"a b"}));
  EXPECT_FALSE(c->DeleteObject(base::Context(), {"bkt", ""}));
  EXPECT_FALSE(c->GetBucketRegion(base::Context(), "x/../y", "us-east-1"));
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(S3Client, DeletionsCarryTheirConditionAndReportTheRefusal) {
  TestHTTPServer srv([](const TestRequest& req) {
    if (req.Headers.Get("If-Match").value_or("") == "\"old\"") {
      return TestHTTPServer::Response(412, "<Error><Code>PreconditionFailed</Code></Error>");
    }
    return TestHTTPServer::Response(204, "");
  });
  auto c = clientFor(srv);
  aws::DeleteObjectInput in{"bkt", "k"};
  EXPECT_TRUE(c->DeleteObject(base::Context(), in));
  in.Headers.Set("If-Match", "\"old\"");
  auto refused = c->DeleteObject(base::Context(), in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status(), 412);
  EXPECT_EQ(aws::ErrorCode(refused.error()), "PreconditionFailed");
  EXPECT_EQ(srv.Requests().at(1).Method, "DELETE");
}

TEST(Downloader, AssemblesPartsFetchedInParallel) {
  RangedObject obj;
  for (int i = 0; i < 2500; i++) obj.data.push_back(static_cast<char>('a' + i % 26));
  TestHTTPServer srv([&](const TestRequest& r) { return obj.Serve(r); });
  auto c = clientFor(srv);
  std::atomic<int> heads{0};
  aws::PartHooks hooks;
  hooks.OnPartResponse = [&](const net::HTTPResponse&) { heads++; };
  auto got = aws::Downloader(*c, 1000, 3).Download(base::Context(), {"bkt", "k"}, hooks);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, obj.data);
  EXPECT_EQ(got->BytesWritten, 2500);
  EXPECT_EQ(heads.load(), 3);
  // Every part after the first is pinned to the first part's entity tag.
  int pinned = 0;
  for (const auto& r : srv.Requests()) pinned += r.Headers.Get("If-Match") == "\"v1\"";
  EXPECT_EQ(pinned, 2);
}

TEST(Downloader, ASizeBeyondTheLimitIsRefusedBeforeAnyAllocation) {
  TestHTTPServer srv([](const TestRequest&) {
    return TestHTTPServer::Response(
        206, "x", {{"ETag", "\"e\""}, {"Content-Range", "bytes 0-0/9000000000000000000"}});
  });
  auto c = clientFor(srv);
  aws::Downloader limited(*c);
  limited.SetMaxSize(100);
  auto got = limited.Download(base::Context(), {"bkt", "k"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalid)) << got.error().Text();
}

TEST(Downloader, AnEmptyObjectRefusingTheRangeIsZeroBytes) {
  RangedObject obj;
  TestHTTPServer srv([&](const TestRequest& r) { return obj.Serve(r); });
  std::atomic<int> refused{0};
  aws::PartHooks hooks;
  hooks.OnPartResponse = [&](const net::HTTPResponse& h) { refused += h.Status == 416; };
  auto got = aws::Downloader(*clientFor(srv)).Download(base::Context(), {"bkt", "k"}, hooks);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, "");
  EXPECT_EQ(got->BytesWritten, 0);
  EXPECT_EQ(refused.load(), 1);
}

TEST(Downloader, AnObjectReplacedBetweenPartsFails) {
  RangedObject obj;
  obj.data.assign(3000, 'x');
  obj.afterRequest = [&](int n) {
    if (n == 0) obj.etag = "\"v2\"";
  };
  TestHTTPServer srv([&](const TestRequest& r) { return obj.Serve(r); });
  auto got = aws::Downloader(*clientFor(srv), 1000, 2).Download(base::Context(), {"bkt", "k"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(aws::ErrObjectChanged)) << got.error().Text();
}

TEST(Downloader, APartWithAnotherVersionFails) {
  std::atomic<int> n{0};
  TestHTTPServer srv([&](const TestRequest& req) {
    const bool first = req.Headers.Get("Range") == "bytes=0-9";
    return TestHTTPServer::Response(206, std::string(10, 'x'),
                                    {{"ETag", "\"same\""},
                                     {"x-amz-version-id", n++ == 0 ? "v1" : "v2"},
                                     {"Content-Range", first ? "bytes 0-9/20" : "bytes 10-19/20"}});
  });
  auto got = aws::Downloader(*clientFor(srv), 10, 1).Download(base::Context(), {"bkt", "k"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(aws::ErrObjectChanged));
}

}  // namespace
