// The s3 adapter's own decisions against a loopback S3 of the test's: which refusals of a
// conditional deletion mean "not supported", which mean "already done", the fallback and its
// warning, the identity a download records, and where a bucket's region is asked.
#include <gtest/gtest.h>

#include <mutex>

#include "adapters/cloud/s3/region.h"
#include "adapters/cloud/s3/s3.h"
#include "adapters/cloud/s3/s3_source.h"
#include "lib/aws/errors.h"
#include "test_server.h"

namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

// Builds the error through the same response parsing that a real answer goes through. With an
// empty code the body stays empty, so the status is all there is to judge by. Code and message
// enter the XML unescaped, so they must hold no markup characters.
base::Error refusal(int status, const std::string& code, const std::string& message) {
  net::HTTPResponse r;
  r.Status = status;
  if (!code.empty()) {
    r.Body = "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>";
  }
  return aws::ResponseError("DeleteObject", r, aws::ErrorBody::kXML);
}

TEST(S3Delete, WhichRefusalsMeanTheConditionIsUnsupported) {
  struct Case {
    int status;
    const char* code;
    const char* message;
    bool unsupported;
  };
  // A false "unsupported" would lead to a deletion without its condition, so the match is narrow.
  // Status 501 is enough alone, and so is the code NotImplemented with 400, though not with 403.
  // For the other codes the message must both name the condition and say it is not supported or
  // not known: "the key is not supported" lacks the first, "If-Match has a bad value" the second.
  // A 412 means the condition was understood and failed.
  const Case cases[] = {
      {501, "", "", true},
      {501, "Anything", "", true},
      {400, "NotImplemented", "", true},
      {400, "InvalidArgument", "If-Match is not supported", true},
      {400, "InvalidArgument", "header if_match: unknown header", true},
      {422, "InvalidRequest", "Conditional delete does not support this", true},
      {405, "UnsupportedHeader", "If Match", true},
      {400, "NotSupported", "something else entirely", false},
      {400, "InvalidArgument", "the key is not supported", false},
      {400, "InvalidArgument", "If-Match has a bad value", false},
      {400, "AccessDenied", "If-Match not supported", false},
      {403, "NotImplemented", "", false},
      {412, "PreconditionFailed", "If-Match not supported", false},
      {400, "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vrx_s3::unsupportedConditionalDelete(refusal(c.status, c.code, c.message)),
              c.unsupported)
        << c.status << " " << c.code << " " << c.message;
  }
  // A connection that failed says nothing about what the service supports.
  EXPECT_FALSE(vrx_s3::unsupportedConditionalDelete(base::Error("connection refused")));
}

// Either the status or the code is enough: 404 and 412 count without a code, and NoSuchKey or
// PreconditionFailed count under another status such as 400 or 409.
TEST(S3Delete, WhichRefusalsMeanTheDeletionIsDone) {
  EXPECT_TRUE(vrx_s3::objectDeleteRace(refusal(404, "", "")));
  EXPECT_TRUE(vrx_s3::objectDeleteRace(refusal(412, "", "")));
  EXPECT_TRUE(vrx_s3::objectDeleteRace(refusal(400, "NoSuchKey", "")));
  EXPECT_TRUE(vrx_s3::objectDeleteRace(refusal(409, "PreconditionFailed", "")));
  EXPECT_FALSE(vrx_s3::objectDeleteRace(refusal(403, "AccessDenied", "")));
  EXPECT_FALSE(vrx_s3::objectDeleteRace(refusal(500, "InternalError", "")));
  EXPECT_FALSE(vrx_s3::objectDeleteRace(base::Error("connection reset by peer")));
}

// A loopback S3 that answers the requests the test scripts, per method.
struct ScriptedS3 {
  // These members come before the server because its handler uses them from the moment it starts
  // until it stops.
  std::mutex mu;
  // Complete HTTP responses, used up from the front, one for each DELETE. Once the list is empty,
  // further deletions get 204, so a test need only script the answers it cares about.
  std::vector<std::string> deleteAnswers;
  std::function<std::string(const TestRequest&)> get;
  TestHTTPServer srv{[this](const TestRequest& r) { return serve(r); }};

  std::string serve(const TestRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (r.Method == "DELETE") {
      if (deleteAnswers.empty()) return TestHTTPServer::Response(204, "");
      std::string a = deleteAnswers.front();
      deleteAnswers.erase(deleteAnswers.begin());
      return a;
    }
    // Calling an empty std::function throws, so a GET that no test has scripted falls through to
    // 404.
    if (r.Method == "GET" && get) return get(r);
    return TestHTTPServer::Response(404, "");
  }

  // The callbacks given to src append to these lists. Members are destroyed in reverse order, so
  // src goes first and the lists are still there for whatever it reports while closing.
  struct Source {
    std::vector<std::string> warnings, errors;
    std::unique_ptr<vrx_s3::S3Source> src;
  };
  std::unique_ptr<Source> source() {
    // Held by pointer because the callbacks below keep its address, which stays the same when the
    // unique_ptr is returned.
    auto s = std::make_unique<Source>();
    aws::Config c;
    c.Region = "us-west-2";
    c.Creds = {"AKID", "secret", ""};
    c.EndpointURL = srv.URL("");
    // Without retries each call to the service is one request, so the scripted answers and the
    // request counts below match exactly.
    c.Retry.MaxRetries = 0;
    vrxclient::ClientOptions logs;
    logs.OnWarning = [p = s.get()](const std::string& w) { p->warnings.push_back(w); };
    logs.OnError = [p = s.get()](const base::Error& e) { p->errors.push_back(e.Text()); };
    s->src = std::make_unique<vrx_s3::S3Source>(base::Context(), std::move(*aws::S3Client::New(c)),
                                                "bkt", "", "us-west-2", logs);
    return s;
  }
};

TEST(S3Delete, AnUnsupportedConditionFallsBackToAPlainDeletionAndSaysSo) {
  ScriptedS3 s3;
  auto s = s3.source();
  const std::string notImplemented =
      TestHTTPServer::Response(501, "<Error><Code>NotImplemented</Code></Error>");
  // Only the conditional attempt is scripted. The plain deletion that follows finds the list empty
  // and gets the default 204.
  s3.deleteAnswers = {notImplemented};
  EXPECT_TRUE(s->src->Remove({"k1", 1, ""}, "\"e1\""));
  s->src->AfterDeletes();
  // k2 uses the first two answers and k3 the third, then the default 204. Each deletion tries the
  // condition again, even after an earlier one was refused as unsupported.
  s3.deleteAnswers = {notImplemented, TestHTTPServer::Response(204, ""), notImplemented};
  EXPECT_TRUE(s->src->Remove({"k2", 1, ""}, "\"e2\""));
  EXPECT_TRUE(s->src->Remove({"k3", 1, ""}, "\"e3\""));
  s->src->AfterDeletes();
  s->src->AfterDeletes();  // nothing new: no warning
  // The warning is issued by AfterDeletes, not by each deletion: count is what has happened since
  // the last warning and total is the running sum. The first round gives 1 and 1, the second 2 and
  // 3.
  const std::string w =
      "s3: conditional DELETE unsupported; unconditional key DELETE compatibility fallback "
      "count={} total={} after confirmed delivery; replacement protection is reduced";
  EXPECT_EQ(s->warnings, (std::vector<std::string>{fmt::format(fmt::runtime(w), 1, 1),
                                                   fmt::format(fmt::runtime(w), 2, 3)}));
  auto reqs = s3.srv.Requests();
  // Three deletions of two requests each, first with the condition and then without it.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].Headers.Get("If-Match").value_or(""), "\"e1\"");
  EXPECT_FALSE(reqs[1].Headers.Has("If-Match"));
  EXPECT_EQ(reqs[1].Target, "/bkt/k1");
}

TEST(S3Delete, AnyOtherRefusalIsReturnedWithoutASecondDeletion) {
  ScriptedS3 s3;
  auto s = s3.source();
  s3.deleteAnswers = {TestHTTPServer::Response(
      400, "<Error><Code>InvalidArgument</Code><Message>bad key</Message></Error>")};
  auto r = s->src->Remove({"k", 1, ""}, "\"e\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status(), 400);
  // A single request proves that no plain deletion followed the refusal.
  EXPECT_EQ(s3.srv.Requests().size(), 1u);
  // Without an identity there is no condition to send, so Remove fails before it contacts the
  // service and the request count stays at 1.
  auto none = s->src->Remove({"k", 1, ""}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "cannot delete object without downloaded identity");
  EXPECT_EQ(s3.srv.Requests().size(), 1u);
}

TEST(S3Fetch, AnEmptyObjectIsIdentifiedByItsListedTag) {
  ScriptedS3 s3;
  // A byte range of an empty object cannot be satisfied, so the service answers 416. The handler
  // gives that answer only when If-Match carries the listed tag, so success also shows that the
  // download was conditional. With the content empty and the condition met, the listed tag can
  // serve as the identity.
  s3.get = [](const TestRequest& r) {
    if (r.Headers.Get("If-Match") != "\"listed\"") return TestHTTPServer::Response(412, "");
    return TestHTTPServer::Response(416, "<Error><Code>InvalidRange</Code></Error>");
  };
  auto s = s3.source();
  auto got = s->src->Fetch({"empty", 0, "\"listed\""});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, "");
  EXPECT_EQ(got->Identity, "\"listed\"");
}

TEST(S3Fetch, APartWithoutAnEntityTagIsNoIdentity) {
  ScriptedS3 s3;
  // All three bytes arrive, but the response has no ETag to tie them to the listed object. The
  // download is refused, since a later deletion could not be bound to what was read, and the error
  // is also reported through OnError with the region.
  s3.get = [](const TestRequest&) {
    return TestHTTPServer::Response(206, "abc", {{"Content-Range", "bytes 0-2/3"}});
  };
  auto s = s3.source();
  auto got = s->src->Fetch({"k", 3, "\"x\""});
  ASSERT_FALSE(got);
  EXPECT_EQ(s->errors, (std::vector<std::string>{"s3.Download() @ us-west-2: " +
                                                 std::string(vrx_s3::kIdentityChanged)}));
}

// The bucket's region, asked with the region in the signature's scope.
struct RegionS3 {
  std::function<std::string(const std::string& scopeRegion)> answer;
  TestHTTPServer srv{[this](const TestRequest& r) {
    // The signature's credential scope contains the region and the service, so the region used for
    // signing can be read from the Authorization header. Anything that is not us-gov-west-1 is
    // passed on as us-east-1.
    const std::string auth(r.Headers.Get("Authorization").value_or(""));
    const bool gov = auth.find("/us-gov-west-1/s3/") != std::string::npos;
    return answer(gov ? "us-gov-west-1" : "us-east-1");
  }};
  // No region is set here: getRegion itself picks the ones it signs with.
  aws::Config conf() {
    aws::Config c;
    c.Creds = {"AKID", "secret", ""};
    c.EndpointURL = srv.URL("");
    c.Retry.MaxRetries = 0;
    return c;
  }
};

TEST(S3Region, GovCloudIsAskedAlsoWhenTheCommercialPartitionLacksTheBucket) {
  RegionS3 s3;
  // The commercial side answers 404, so GovCloud is asked next. It names us-gov-east-1, not the
  // region it was asked with, which shows that the result is taken from the header.
  s3.answer = [](const std::string& region) {
    if (region == "us-east-1") return TestHTTPServer::Response(404, "");
    return TestHTTPServer::Response(200, "", {{"x-amz-bucket-region", "us-gov-east-1"}});
  };
  auto got = vrx_s3::getRegion(base::Context(), s3.conf(), "gov-bucket");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "us-gov-east-1");
  EXPECT_EQ(s3.srv.Requests().size(), 2u);
}

TEST(S3Region, AnAnswerWithoutARegionMeansTheHintsRegion) {
  RegionS3 s3;
  // The first answer is a success, so its region is taken as it is and GovCloud is not asked.
  s3.answer = [](const std::string&) { return TestHTTPServer::Response(200, ""); };
  EXPECT_EQ(*vrx_s3::getRegion(base::Context(), s3.conf(), "b"), "us-east-1");
  EXPECT_EQ(s3.srv.Requests().size(), 1u);
}

TEST(S3Region, BothAnswersAreNamedWhenNeitherPartitionKnowsTheBucket) {
  RegionS3 s3;
  // The two sides fail differently, so the text can show which answer came from where. The
  // GovCloud error is named first, and its code, Forbidden, is the one that ErrorCode finds in the
  // combined error.
  s3.answer = [](const std::string& region) {
    return TestHTTPServer::Response(region == "us-east-1" ? 404 : 403, "");
  };
  auto got = vrx_s3::getRegion(base::Context(), s3.conf(), "nowhere");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "bucket \"nowhere\" not found in commercial or GovCloud partitions: govcloud region: "
            "HeadBucket: Forbidden (HTTP 403), commercial region: HeadBucket: NotFound (HTTP "
            "404)");
  EXPECT_EQ(aws::ErrorCode(got.error()), "Forbidden");
}

TEST(S3Region, ABucketNameThatIsNoNameIsNeverSent) {
  RegionS3 s3;
  s3.answer = [](const std::string&) { return TestHTTPServer::Response(200, ""); };
  // The slash and the question mark would change the path and the query of the request, so the
  // name is refused before anything is sent.
  auto got = vrx_s3::getRegion(base::Context(), s3.conf(), "evil.test/x?");
  ASSERT_FALSE(got);
  EXPECT_TRUE(s3.srv.Requests().empty());
}

TEST(S3Config, ValidateNamesTheFirstMissingKey) {
  vrx_s3::S3Config c;
  // The client options are filled in first so that the errors that follow can only come from the
  // adapter's own keys.
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "key";
  c.ClientOptions.Platform = "text";
  c.ClientOptions.SensorSeedKey = "seed";
  auto v = c.Validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "missing bucket_name");
  c.BucketName = "b";
  EXPECT_EQ(c.Validate().error().Text(), "missing access_key");
  c.AccessKey = "a";
  EXPECT_EQ(c.Validate().error().Text(), "missing secret_key");
  c.SecretKey = "s";
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(c.Validate()) << c.Validate().error().Text();
  // With the adapter's keys all present, clearing the options shows that their errors are passed
  // on with a prefix naming the section.
  c.ClientOptions = {};
  EXPECT_EQ(c.Validate().error().Text().rfind("client_options: ", 0), 0u);
}

}  // namespace
