// The gcs adapter's requests against a loopback Cloud Storage of the test's: how a listing page
// is read (sizes and generations come as texts) and refused, that a download is pinned to the
// listed generation and asks for the stored bytes, that a deletion is conditional on it, and
// which refusals of a deletion mean it is done.
#include <gtest/gtest.h>

#include <mutex>

#include "adapters/cloud/gcs/gcs_source.h"
#include "test_server.h"

namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

// The server's handler uses the members above it through this. They are declared first so that
// they exist before the server starts and outlast it, and a Storage must stay where it was built.
// Set answer before the first request.
struct Storage {
  std::mutex mu;
  std::vector<TestRequest> seen;
  std::function<std::string(const TestRequest&)> answer;
  TestHTTPServer srv{[this](const TestRequest& r) {
    // The lock is held while answer runs, so requests are answered one at a time and an answer
    // must not take mu itself. Tests read seen without the lock, which relies on the adapter's
    // call having returned by then.
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r);
    return answer(r);
  }};
  std::unique_ptr<vrx_gcs::GCSSource> source() {
    std::string root = srv.URL();
    // Drops the last character of the server's URL so that it and the path the adapter appends
    // meet in a single slash, as the targets expected below show.
    root.pop_back();
    auto s = std::make_unique<vrx_gcs::GCSSource>(
        root, "bkt", "logs/", std::make_unique<net::HTTPClient>(), vrxclient::ClientOptions{});
    // The authorizer is built on the source's own HTTP client, so the source has to exist first.
    // EXPECT is used because a gtest ASSERT does not compile in a function that returns a value.
    auto auth = google::Authorizer::New("-", {}, true, s->HTTP());
    EXPECT_TRUE(auth);
    s->SetAuthorizer(std::move(*auth));
    return s;
  }
};

TEST(GCSListing, PagesAreReadAndBrokenOnesRefused) {
  Storage st;
  std::string body;
  // The body is captured by reference, so assigning to it changes the next answer without
  // replacing the handler.
  st.answer = [&](const TestRequest&) { return TestHTTPServer::Response(200, body); };
  auto src = st.source();

  body = R"({"items":[{"name":"logs/a","size":"12","generation":"1700000000000001"},
                      {"name":"logs/b","size":"0","generation":"5"}],"nextPageToken":"t2"})";
  // The token passed in must come back as pageToken in the request, and the page's own
  // nextPageToken becomes Next. Size turns from text into a number, while the generation stays
  // text in Tag, ready to be sent back unchanged.
  auto page = src->List("t1");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Objects.size(), 2u);
  EXPECT_EQ(page->Objects[0].Name, "logs/a");
  EXPECT_EQ(page->Objects[0].Size, 12);
  EXPECT_EQ(page->Objects[0].Tag, "1700000000000001");
  EXPECT_TRUE(page->More);
  EXPECT_EQ(page->Next, "t2");
  EXPECT_FALSE(page->NextErr);
  EXPECT_EQ(st.seen.back().Target,
            "/storage/v1/b/bkt/o?pageToken=t1&prefix=logs%2F&projection=noAcl");

  // An empty listing omits "items" altogether, which is an empty last page and not an error.
  body = R"({"kind":"storage#objects"})";
  page = src->List("");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Objects.empty());
  EXPECT_FALSE(page->More);

  // A page that names the token it was asked with would be listed forever. The page itself still
  // succeeds, and NextErr carries the complaint so that its objects are not lost.
  body = R"({"items":[],"nextPageToken":"same"})";
  page = src->List("same");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->NextErr);

  // In order: a negative size, a size with trailing letters, a missing generation, a missing name,
  // items that are no list, a page that is no object, and text that is no JSON. One bad item
  // refuses the whole page.
  for (const char* bad :
       {R"({"items":[{"name":"x","size":"-1","generation":"1"}]})",
        R"({"items":[{"name":"x","size":"12a","generation":"1"}]})",
        R"({"items":[{"name":"x","size":"1"}]})", R"({"items":[{"size":"1","generation":"1"}]})",
        R"({"items":{}})", "[]", "not json"}) {
    body = bad;
    page = src->List("");
    ASSERT_FALSE(page) << bad;
    // Searching backwards from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(page.error().Text().rfind("gcs.Objects(): ", 0), 0u) << page.error().Text();
  }
}

TEST(GCSObjects, DownloadsArePinnedAndDeletionsConditional) {
  Storage st;
  static constexpr char kStored[] = "\x1f\x8b\x08\x00 not decoded";  // a NUL inside
  // The length is given explicitly because a string built from the pointer alone would end at the
  // NUL, after three bytes.
  const std::string stored(kStored, sizeof kStored - 1);
  st.answer = [&](const TestRequest& r) {
    if (r.Method == "DELETE") {
      const bool current = r.Target.find("ifGenerationMatch=7") != std::string::npos;
      return TestHTTPServer::Response(current ? 204 : 412, current ? "" : "{}");
    }
    if (r.Target.find("generation=7") == std::string::npos) {
      return TestHTTPServer::Response(404, R"({"error":{"code":404}})");
    }
    // The bytes are labelled gzip but do not decompress, so a client that tried to decode them
    // could not return them unchanged.
    return TestHTTPServer::Response(200, stored, {{"Content-Encoding", "gzip"}});
  };
  auto src = st.source();

  // The slashes and the space of the name must be escaped, which keeps the whole name one segment
  // of the path.
  auto got = src->Fetch({"logs/a b/c.gz", 20, "7"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, stored);
  EXPECT_EQ(got->Identity, "7");
  EXPECT_EQ(st.seen.back().Target,
            "/storage/v1/b/bkt/o/logs%2Fa%20b%2Fc.gz?alt=media&generation=7");
  EXPECT_EQ(st.seen.back().Headers.Get("Accept-Encoding").value_or(""), "gzip");

  got = src->Fetch({"logs/a", 20, "6"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("gcs.NewReader(): unexpected status code 404", 0), 0u)
      << got.error().Text();

  EXPECT_TRUE(src->Remove({"logs/a", 20, "7"}, "7"));
  EXPECT_EQ(st.seen.back().Method, "DELETE");
  EXPECT_EQ(st.seen.back().Target, "/storage/v1/b/bkt/o/logs%2Fa?ifGenerationMatch=7");
  // Generation 6 is no longer current, so the server answers 412. Remove reports that as a
  // failure, and DeleteRace then tells the caller that this failure counts as done.
  auto replaced = src->Remove({"logs/a", 20, "6"}, "6");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(src->DeleteRace(replaced.error()));
}

TEST(GCSObjects, OnlyGoneOrReplacedMeansDeleted) {
  for (auto [status, done] : {std::pair{404, true}, {412, true}, {403, false}, {500, false}}) {
    EXPECT_EQ(vrx_gcs::objectDeleteRace(base::Error("refused").WithStatus(status)), done) << status;
  }
  // An error without an HTTP status says nothing about the object, so it must not pass for a
  // finished deletion.
  EXPECT_FALSE(vrx_gcs::objectDeleteRace(base::Error("connection reset by peer")));
}

}  // namespace
