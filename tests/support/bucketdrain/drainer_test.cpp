// The drainer against a bucket and an ingestion client of the test's own: what it ships, in
// which order, and above all what it deletes and when.
#include "support/bucketdrain/drainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "lib/vrxclient/errors.h"
#include "support/fake_client.h"

namespace {

using namespace std::chrono_literals;
using bucketdrain::Object;

using fakes::FakeClient;

// A bucket in memory. Fetching may be slowed per object; deletions may be answered.
class FakeSource final : public bucketdrain::Source {
 public:
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::map<std::string, base::Error> deleteAnswers;
  std::map<std::string, std::chrono::milliseconds> fetchDelay;
  std::vector<std::string> deleted;
  int maxConcurrentDeletes = 0;
  int activeDeletes = 0;
  size_t pageSize = 1000;
  std::optional<base::Error> listErr;

  base::Expected<bucketdrain::Page> List(const std::string& token) override {
    std::lock_guard<std::mutex> lock(mu);
    if (listErr) return *listErr;
    bucketdrain::Page page;
    for (auto it = objects.upper_bound(token); it != objects.end(); ++it) {
      if (page.Objects.size() == pageSize) {
        page.More = true;
        page.Next = page.Objects.back().Name;
        break;
      }
      page.Objects.push_back({it->first, static_cast<int64_t>(it->second.size()), "tag"});
    }
    return page;
  }
  base::Expected<bucketdrain::Fetched> Fetch(const Object& obj) override {
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> lock(mu);
      if (auto it = fetchDelay.find(obj.Name); it != fetchDelay.end()) delay = it->second;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mu);
    return bucketdrain::Fetched{objects.at(obj.Name), "id-" + obj.Name};
  }
  base::Expected<void> Remove(const Object& obj, const std::string& identity) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      maxConcurrentDeletes = std::max(maxConcurrentDeletes, ++activeDeletes);
    }
    std::this_thread::sleep_for(5ms);
    std::lock_guard<std::mutex> lock(mu);
    activeDeletes--;
    EXPECT_EQ(identity, "id-" + obj.Name);
    if (auto it = deleteAnswers.find(obj.Name); it != deleteAnswers.end()) return it->second;
    objects.erase(obj.Name);
    deleted.push_back(obj.Name);
    return {};
  }
  bool DeleteRace(const base::Error& err) const override { return err.Status() == 412; }
};

struct Harness {
  std::vector<std::string> warnings, errors;
  std::mutex mu;
  FakeSource* source = nullptr;
  FakeClient* client = nullptr;
  std::unique_ptr<bucketdrain::Drainer> drainer;
  std::shared_ptr<base::Signal> stopped;

  explicit Harness(std::map<std::string, std::string> objects, bucketdrain::Options opts = {},
                   const base::Context& ctx = base::Context()) {
    auto src = std::make_unique<FakeSource>();
    src->objects = std::move(objects);
    source = src.get();
    auto cl = std::make_unique<fakes::FakeView>(std::make_shared<FakeClient>());
    client = &cl->Client();
    client->AutoAck = false;
    opts.Name = "s3";
    opts.Prepare = [](const std::string& name,
                      std::string bytes) -> base::Expected<bucketdrain::Payload> {
      if (name.find("bad") != std::string::npos) return base::Error("cannot prepare " + name);
      return bucketdrain::Payload{std::move(bytes), name.ends_with(".gz")};
    };
    opts.ClientOptions.OnWarning = [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mu);
      warnings.push_back(s);
    };
    opts.ClientOptions.OnError = [this](const base::Error& e) {
      std::lock_guard<std::mutex> lock(mu);
      errors.push_back(e.Text());
    };
    drainer =
        std::make_unique<bucketdrain::Drainer>(ctx, std::move(opts), std::move(src), std::move(cl));
  }
  void Start() { stopped = drainer->Start(); }
  bool WaitShipped(size_t n) {
    for (int i = 0; i < 500; i++) {
      if (client->Shipped().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  size_t Deleted() {
    std::lock_guard<std::mutex> lock(source->mu);
    return source->deleted.size();
  }
  bool WaitDeleted(size_t n) {
    for (int i = 0; i < 500 && Deleted() < n; i++) std::this_thread::sleep_for(10ms);
    return Deleted() >= n;
  }
};

std::map<std::string, std::string> numbered(int n) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; i++) out[fmt::format("k{:03}", i)] = fmt::format("body {}", i);
  return out;
}

std::string payloadOf(const vrxclient::SharedMessage& m) {
  const auto& b = m->BundlePayload.empty() ? m->CompressedBundlePayload : m->BundlePayload;
  return std::string(b.begin(), b.end());
}

TEST(Drainer, DeletesOnlyWhatWasAcknowledged) {
  Harness h(numbered(5));
  h.Start();
  ASSERT_TRUE(h.WaitShipped(5));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.Deleted(), 0u);  // nothing acknowledged, nothing deleted
  h.client->Ack(3);
  ASSERT_TRUE(h.WaitDeleted(3));
  std::this_thread::sleep_for(100ms);
  // The first three, deleted in parallel.
  std::vector<std::string> first = h.source->deleted;
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"k000", "k001", "k002"}));
  h.client->Ack(5);
  ASSERT_TRUE(h.WaitDeleted(5));
  EXPECT_TRUE(h.drainer->Close());
  EXPECT_TRUE(h.source->objects.empty());
}

TEST(Drainer, AtMost32AwaitAcknowledgementAndDeletionsRunEightAtATime) {
  Harness h(numbered(40));
  h.Start();
  ASSERT_TRUE(h.WaitShipped(32));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.client->Shipped().size(), 32u);
  h.client->Ack(32);
  ASSERT_TRUE(h.WaitShipped(40));
  h.client->Ack(40);
  ASSERT_TRUE(h.WaitDeleted(40));
  EXPECT_TRUE(h.drainer->Close());
  EXPECT_EQ(h.source->maxConcurrentDeletes, 8);
}

TEST(Drainer, ShipsInListingOrderWhateverFinishesFirst) {
  bucketdrain::Options opts;
  opts.ParallelFetch = 4;
  Harness h({{"a", "1"}, {"b", "2"}, {"c.gz", "3"}, {"d", "4"}}, opts);
  h.source->fetchDelay = {{"a", 150ms}, {"b", 50ms}};
  h.client->AutoAck = true;
  h.Start();
  ASSERT_TRUE(h.WaitDeleted(4));
  auto shipped = h.client->Shipped();
  ASSERT_EQ(shipped.size(), 4u);
  EXPECT_EQ(payloadOf(shipped[0]), "1");
  EXPECT_EQ(payloadOf(shipped[1]), "2");
  EXPECT_EQ(payloadOf(shipped[2]), "3");
  EXPECT_FALSE(shipped[2]->CompressedBundlePayload.empty());
  EXPECT_EQ(payloadOf(shipped[3]), "4");
  EXPECT_TRUE(h.drainer->Close());
}

TEST(Drainer, ObjectsThatCannotBeShippedStayInTheBucket) {
  auto objects = numbered(2);
  objects["bad.parquet"] = "x";
  objects["huge"] = std::string(bucketdrain::kMaxObjectSize + 1, 'h');
  objects["limit"] = std::string(bucketdrain::kMaxObjectSize, 'l');
  Harness h(objects);
  h.client->AutoAck = true;
  h.Start();
  ASSERT_TRUE(h.WaitDeleted(3));
  EXPECT_TRUE(h.drainer->Close());
  EXPECT_EQ(h.source->objects.size(), 2u);
  EXPECT_TRUE(h.source->objects.count("bad.parquet"));
  EXPECT_TRUE(h.source->objects.count("huge"));
  std::lock_guard<std::mutex> lock(h.mu);
  EXPECT_NE(std::find(h.warnings.begin(), h.warnings.end(),
                      fmt::format("file huge too large ({})", bucketdrain::kMaxObjectSize + 1)),
            h.warnings.end());
  EXPECT_NE(std::find(h.errors.begin(), h.errors.end(), "cannot prepare bad.parquet"),
            h.errors.end());
}

TEST(Drainer, ARaceCountsAsDoneAndARefusalStopsForGood) {
  Harness h(numbered(3));
  h.source->deleteAnswers.emplace("k000", base::Error("replaced").WithStatus(412));
  h.source->deleteAnswers.emplace("k001", base::Error("denied").WithStatus(403));
  h.client->AutoAck = true;
  h.Start();
  ASSERT_TRUE(h.stopped->WaitFor(5s));
  EXPECT_EQ(h.source->deleted, (std::vector<std::string>{"k002"}));
  {
    std::lock_guard<std::mutex> lock(h.mu);
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0], "s3.DeleteObject(): denied");
    EXPECT_EQ(h.warnings.back(), "s3 stoppped with error: s3.DeleteObject(): denied");
  }
  auto closed = h.drainer->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Status(), 403);
  EXPECT_EQ(h.drainer->Close().error().Text(), closed.error().Text());
}

TEST(Drainer, SingleLoadShipsEveryPageOnceAndDeletesNothing) {
  bucketdrain::Options opts;
  opts.SingleLoad = true;
  Harness h(numbered(7), opts);
  h.source->pageSize = 3;
  h.client->AutoAck = true;
  h.Start();
  ASSERT_TRUE(h.stopped->WaitFor(5s));
  EXPECT_EQ(h.client->Shipped().size(), 7u);
  EXPECT_EQ(h.Deleted(), 0u);
  EXPECT_TRUE(h.drainer->Close());
}

TEST(Drainer, ListingFailuresEndThePassOrTheAdapter) {
  for (bool stops : {false, true}) {
    bucketdrain::Options opts;
    opts.ListFailureStops = stops;
    Harness h({}, opts);
    h.source->listErr = base::Error("list failed");
    h.Start();
    EXPECT_EQ(h.stopped->WaitFor(300ms), stops);
    EXPECT_TRUE(h.drainer->Close());
    std::lock_guard<std::mutex> lock(h.mu);
    if (stops) {
      EXPECT_TRUE(h.errors.empty());
      EXPECT_EQ(h.warnings.back(), "s3 stoppped with error: list failed");
    } else {
      EXPECT_EQ(h.errors.at(0), "list failed");
    }
  }
}

TEST(Drainer, CloseDeletesWhatWasAcknowledgedByThenAndKeepsTheRest) {
  Harness h(numbered(4));
  h.Start();
  ASSERT_TRUE(h.WaitShipped(4));
  h.client->Ack(2);
  // The drain finds records 3 and 4 unacknowledged: those objects stay.
  auto closed = h.drainer->Close();
  EXPECT_FALSE(closed);
  EXPECT_EQ(h.Deleted(), 2u);
  EXPECT_EQ(h.source->objects.size(), 2u);
}

TEST(Drainer, CloseEndsThePauseBetweenEmptyPasses) {
  // On a clock that never moves by itself, the five-second pause lasts until Close ends it.
  base::FakeClock clock;
  Harness h({}, {}, base::Context(clock));
  h.Start();
  for (int i = 0; i < 500 && clock.Waiting() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(clock.Waiting(), 1u);
  std::thread closer([&] { EXPECT_TRUE(h.drainer->Close()); });
  const bool ended = h.stopped->WaitFor(5s);
  if (!ended) clock.Advance(5s);  // lets the closer finish so that the test can report
  closer.join();
  EXPECT_TRUE(ended);
}

}  // namespace
