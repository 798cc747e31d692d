/*
 * Uploads artifacts to a fake platform and exports them again, checking how the data is cut into
 * requests and how failures end. The fake serves both the organization's URL lookup and the
 * /ingest endpoint that the lookup points to, so an upload passes through both. Its handler runs
 * for concurrent requests and keeps atomic counts of the parts being served, from which the tests
 * judge parallelism and whether an upload returned too early. The export test installs its own
 * handler and adds a fake object storage and a fake clock, so that a deadline can pass without
 * real waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/compress.h"
#include "base/encoding.h"
#include "lib/halvora/artifacts.h"
#include "lib/halvora/client.h"
#include "lib/halvora/fake_platform.h"
#include "lib/halvora/organization.h"

namespace halvora {
namespace {

using testing::FakePlatform;
using testing::Reply;
using testing::Request;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
// The size of a whole part: the tests expect each part but the closing one to have exactly this
// many bytes.
constexpr size_t kMiB = 1024 * 1024;

class ArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads the reply, delay and host members when a request arrives, so a test can
    // change them after SetUp.
    platform_.On([this](const Request& r) {
      const std::string path = FakePlatform::Path(r);
      if (path == std::string("/v1/orgs/") + kOID + "/url") {
        return FakePlatform::JSON(200, R"({"url":{"artifacts":")" + artifactsHost_ + "\"}}");
      }
      if (path == "/ingest") {
        const int now = ++inFlight_;
        int seen = maxInFlight_.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now at 4 and
        // seen at 2, another thread storing 3 causes one more try, and storing 5 ends the loop.
        while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(partDelay_);
        // Counted down before the reply leaves, so a client that has all its answers finds the
        // count at 0.
        --inFlight_;
        return partReply_;
      }
      return FakePlatform::JSON(200, "{}");
    });
  }

  std::shared_ptr<Organization> makeOrg() {
    ClientOptions o;
    o.OID = kOID;
    o.URL = platform_.URL();
    return *NewOrganizationFromClientOptions(o, nullptr);
  }

  // Gives the parts in the order the platform recorded them, which for parallel parts need not be
  // the order of their numbers.
  std::vector<Request> parts() const {
    std::vector<Request> out;
    for (const Request& r : platform_.Requests()) {
      if (FakePlatform::Path(r) == "/ingest") out.push_back(r);
    }
    return out;
  }

  // A reader over bytes that hands out at most `step` bytes per call.
  static ArtifactReader reader(const std::string& bytes, size_t step, size_t* offset) {
    return [&bytes, step, offset](char* buf, size_t max) -> base::Expected<size_t> {
      const size_t n = std::min({max, step, bytes.size() - *offset});
      std::copy_n(bytes.data() + *offset, n, buf);
      *offset += n;
      return n;
    };
  }

  static std::string payload(size_t n) {
    std::string s(n, '\0');
    // The i / 7 term makes neighboring parts differ; i * 131 alone repeats every 256 bytes and
    // would hide two swapped parts. For i = 7 the sum is 918, which gives the byte 150.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
  }

  FakePlatform platform_;
  // Uses platform_, which therefore has to be declared first. By default the artifacts site is the
  // fake itself.
  std::string artifactsHost_ = platform_.URL();
  Reply partReply_{200, "", {}};
  std::chrono::milliseconds partDelay_{0};
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

TEST_F(ArtifactTest, ALargeStreamOfShortReadsIsSentInWholePartsTenAtATimeDoneLast) {
  // Keeps each part open long enough for others to overlap it.
  partDelay_ = std::chrono::milliseconds(30);
  const std::string data = payload(25 * kMiB + 12345);
  size_t offset = 0;
  auto org = makeOrg();
  // A read of 70000 bytes doesn't divide a part evenly: 14 reads give 980000 bytes and the next
  // one crosses the 1048576 boundary. The parts must therefore be filled across reads.
  ASSERT_TRUE(org->UploadArtifact(reader(data, 70000, &offset), data.size(), "attachment", "src",
                                  30, "", "", "ingest-key"));
  const auto sent = parts();
  // 25 whole parts and the closing one with the remaining 12345 bytes.
  ASSERT_EQ(sent.size(), 26u);
  EXPECT_LE(maxInFlight_, 10);
  // The upper bound alone would also hold for parts sent one by one.
  EXPECT_GT(maxInFlight_, 1);
  EXPECT_EQ(sent.back().Headers.Get("hv-part").value_or(""), "done");

  std::vector<std::string> pieces(25);
  const std::string id(sent[0].Headers.Get("hv-payload-id").value_or(""));
  EXPECT_EQ(id.size(), 36u);
  for (const Request& r : sent) {
    EXPECT_EQ(r.Headers.Get("hv-payload-id").value_or(""), id);
    EXPECT_EQ(r.Headers.Get("Authorization").value_or(""),
              "Basic " + base::Base64Encode(std::string(kOID) + ":ingest-key"));
    EXPECT_EQ(r.Headers.Get("hv-hint").value_or(""), "attachment");
    EXPECT_EQ(r.Headers.Get("hv-source").value_or(""), "src");
    EXPECT_EQ(r.Headers.Get("hv-retention-days").value_or(""), "30");
    EXPECT_EQ(r.Headers.Get("Content-Type").value_or(""), "application/octet-stream");
    EXPECT_FALSE(r.Headers.Has("hv-path"));
    const std::string part(r.Headers.Get("hv-part").value_or(""));
    // The closing part has no number, so its body is joined on after the numbered pieces.
    if (part == "done") continue;
    EXPECT_EQ(r.Body.size(), kMiB);
    pieces.at(std::stoul(part)) = r.Body;
  }
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  joined += sent.back().Body;
  EXPECT_TRUE(joined == data) << "the artifact is reassembled byte for byte";
}

TEST_F(ArtifactTest, SmallPayloadsAreOneUnmarkedRequest) {
  auto org = makeOrg();
  const std::string exact = payload(kMiB);
  size_t offset = 0;
  // Exactly one whole part is still a single request without hv-part, though it takes over a
  // thousand reads to fill.
  ASSERT_TRUE(org->UploadArtifact(reader(exact, 1000, &offset), exact.size(), "h", "s", 1,
                                  "given-id", "", "k"));
  // Empty content succeeds without a request, so the count below stays at 1.
  ASSERT_TRUE(org->CreateArtifactFromBytes("s", "", "h", 1, "", "k"));
  const auto sent = parts();
  ASSERT_EQ(sent.size(), 1u) << "a short read never splits a small artifact";
  EXPECT_FALSE(sent[0].Headers.Has("hv-part"));
  EXPECT_EQ(sent[0].Headers.Get("hv-payload-id").value_or(""), "given-id");
  EXPECT_TRUE(sent[0].Body == exact);
}

TEST_F(ArtifactTest, AStreamOfTheWrongLengthFails) {
  auto org = makeOrg();
  const std::string data = payload(3 * kMiB);
  size_t offset = 0;
  // Two whole parts fit in the declared 2097162 bytes and are sent; the third read brings the
  // total to 3145728 and ends the upload.
  auto more =
      org->UploadArtifact(reader(data, kMiB, &offset), 2 * kMiB + 10, "h", "s", 1, "", "", "k");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Text(), "got more data (3145728 bytes) than expected (2097162 bytes)");
  EXPECT_EQ(parts().size(), 2u) << "the closing part is never sent";

  offset = 0;
  auto less = org->UploadArtifact(reader(data, kMiB, &offset), 4 * kMiB, "h", "s", 1, "", "", "k");
  ASSERT_FALSE(less);
  EXPECT_EQ(less.error().Text(), "got less data (3145728 bytes) than expected (4194304 bytes)");

  // A part that fills up to the declared size still counts what follows it.
  const size_t before = parts().size();
  const std::string over = payload(kMiB + 5);
  offset = 0;
  auto full = org->UploadArtifact(reader(over, kMiB, &offset), kMiB, "h", "s", 1, "", "", "k");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "got more data (1048581 bytes) than expected (1048576 bytes)");
  EXPECT_EQ(parts().size(), before);
}

TEST_F(ArtifactTest, AReadErrorReturnsOnlyAfterThePartsInFlight) {
  partDelay_ = std::chrono::milliseconds(200);
  const std::string data = payload(3 * kMiB);
  size_t offset = 0;
  ArtifactReader failing = [&](char* buf, size_t max) -> base::Expected<size_t> {
    // The error comes after three whole parts have been read, while the 200 ms delay still holds
    // them open.
    if (offset == data.size()) return base::Error("disk went away");
    return reader(data, kMiB, &offset)(buf, max);
  };
  auto org = makeOrg();
  auto r = org->UploadArtifact(failing, 5 * kMiB, "h", "s", 1, "", "", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk went away");
  EXPECT_EQ(inFlight_, 0) << "no part is still being sent";
  EXPECT_EQ(parts().size(), 3u);
}

TEST_F(ArtifactTest, ARefusedPartFailsTheUploadWithItsAnswer) {
  partReply_ = Reply{500, "disk full", {}};
  auto org = makeOrg();
  const std::string data = payload(2 * kMiB + 5);
  size_t offset = 0;
  auto r = org->UploadArtifact(reader(data, kMiB, &offset), data.size(), "h", "s", 1, "", "", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to POST artifact, http status: 500 (disk full)");
  // Once a part has been refused, the closing part must not go out.
  for (const Request& p : parts()) EXPECT_NE(p.Headers.Get("hv-part").value_or(""), "done");

  const std::string longBody(5000, 'x');
  partReply_ = Reply{503, longBody, {}};
  // The error quotes only the first 1024 of the body's 5000 characters.
  auto cut = org->CreateArtifactFromBytes("s", "x", "h", 1, "", "k");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(),
            "failed to POST artifact, http status: 503 (" + longBody.substr(0, 1024) + ")");
}

TEST_F(ArtifactTest, AnEmptyArtifactsSiteFails) {
  // The lookup still answers with an artifacts entry, but an empty one counts as not found.
  artifactsHost_ = "";
  auto org = makeOrg();
  auto r = org->CreateArtifactFromBytes("s", "x", "h", 1, "", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "artifacts URL not found in org URLs");
}

TEST_F(ArtifactTest, FilesSendTheirAbsolutePath) {
  // The stream that writes the file is a temporary, destroyed at the end of its statement, so the
  // content is flushed before the upload reads it.
  const std::string path = ::testing::TempDir() + "halvora-artifact.bin";
  { std::ofstream(path, std::ios::binary) << "file body"; }
  auto org = makeOrg();
  ASSERT_TRUE(org->CreateArtifactFromFile("s", ::testing::TempDir() + "./halvora-artifact.bin", "h",
                                          "", 7, "k"));
  const auto sent = parts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Body, "file body");
  // The header holds the path in Base64, with the "./" of the argument removed.
  EXPECT_EQ(*base::Base64Decode(sent[0].Headers.Get("hv-path").value_or("")), path);
  std::remove(path.c_str());
  EXPECT_FALSE(org->CreateArtifactFromFile("s", path, "h", "", 7, "k"));
}

// Reports the object as missing for the first missingFor reads and then returns it; with 0 the
// first read succeeds.
class FakeStorage final : public ArtifactStorage {
 public:
  int missingFor = 0;
  std::vector<std::string> asked;
  base::Expected<std::string> ReadObject(const base::Context&, const std::string& bucket,
                                         const std::string& object) override {
    asked.push_back(bucket + "|" + object);
    if (missingFor-- > 0) return base::Error(ErrObjectNotExist);
    return std::string("object bytes");
  }
};

TEST_F(ArtifactTest, Exports) {
  std::atomic<int> polls{0};
  platform_.On([&](const Request& r) {
    const std::string path = FakePlatform::Path(r);
    // Has to come before the prefix test below, which this path would match too.
    if (path == std::string("/v1/insight/") + kOID + "/artifacts/originals/inline") {
      return FakePlatform::JSON(
          200, R"({"payload":")" + base::Base64Encode(base::GzipCompress("zipped")) + "\"}");
    }
    if (path.rfind(std::string("/v1/insight/") + kOID + "/artifacts/originals/", 0) == 0) {
      return FakePlatform::JSON(200, R"({"export":")" + platform_.URL() + "/bucket/dir/obj\"}");
    }
    if (path == "/bucket/dir/obj") {
      // The first request finds nothing and the second succeeds, so the export must ask again
      // after a 404.
      return ++polls < 2 ? Reply{404, "", {}} : Reply{200, "exported", {}};
    }
    return FakePlatform::JSON(404, "");
  });
  auto org = makeOrg();
  const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);
  EXPECT_EQ(*org->ExportArtifact("inline", later), "zipped");
  auto polled = org->ExportArtifact("a/1", later);
  ASSERT_TRUE(polled) << polled.error().Text();
  EXPECT_EQ(*polled, "exported");

  FakeStorage storage;
  auto name = org->ExportArtifactToGCS(base::Context(), "x", later, storage, "bkt", "{creds}");
  ASSERT_TRUE(name) << name.error().Text();
  // The first segment of the export's path, "bucket", is dropped and the rest is the object name.
  // The object is then read from the caller's bucket.
  EXPECT_EQ(*name, "dir/obj");
  EXPECT_EQ(storage.asked, std::vector<std::string>{"bkt|dir/obj"});
  const net::Values form = FakePlatform::Form(platform_.Requests().back());
  EXPECT_EQ(form.at("dest_bucket")[0], "bkt");
  EXPECT_EQ(form.at("svc_creds")[0], "{creds}");
  EXPECT_EQ(
      org->ExportArtifactToGCS(base::Context(), "inline", later, storage, "b", "c").error().Text(),
      "payload is embedded in the response, not in GCS");

  // An object that never appears ends with the deadline's error, not a success.
  storage.missingFor = 1000;
  base::FakeClock clock;
  base::Context fake(clock);
  std::atomic<bool> done{false};
  base::Expected<std::string> late = base::Error("unset");
  // The export waits on the fake clock, so it needs its own thread while this one moves the time
  // on. Twelve simulated seconds pass in steps of one second for every 2 ms of sleep.
  std::thread t([&] {
    late = org->ExportArtifactThroughGCS(fake, "x", clock.Now() + std::chrono::seconds(12), storage,
                                         "bkt", "c");
    done = true;
  });
  while (!done) {
    clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // late is a plain variable, read only after the join.
  t.join();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrorKind::kTimeout)) << late.error().Text();

  // Past its deadline no export reports success.
  const auto past = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto toBucket = org->ExportArtifactToGCS(base::Context(), "x", past, storage, "bkt", "c");
  ASSERT_FALSE(toBucket);
  EXPECT_TRUE(toBucket.error().Is(base::ErrorKind::kTimeout)) << toBucket.error().Text();
  // The object is there at the first request by now, since polls is already past 1, so the timeout
  // comes from the deadline alone.
  auto direct = org->ExportArtifact("a/1", past);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Is(base::ErrorKind::kTimeout)) << direct.error().Text();
}

}  // namespace
}  // namespace halvora
