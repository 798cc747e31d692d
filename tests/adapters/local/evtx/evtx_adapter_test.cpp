/*
 * Runs the EVTX adapter over event log files built in memory and checks what reaches a fake
 * client. Each file is made of chunks whose records carry just a RecordID, so the shipped payloads
 * show which records arrived and in what order. The harness starts the adapter at once; a test
 * then waits for the stopped signal before it reads the collected errors and calls. Damage, an
 * early Close, an extreme timeout and bad configuration are covered as well.
 */
#include "adapters/local/evtx/evtx_adapter.h"

#include <gtest/gtest.h>

#include <limits>

#include "adapters/local/fed_source.h"
#include "base/json.h"
#include "lib/evtx/builder.h"
#include "os/files.h"
#include "support/fake_client.h"

namespace vrx_evtx {
namespace {

using namespace std::chrono_literals;
using evtx_test::ChunkWriter;
using fakes::FakeClient;
using fakes::FakeView;

// Builds one chunk with the records first to last, both included. Each renders as
// {"Event":{"RecordID":id}}.
std::string chunkOf(uint64_t first, uint64_t last) {
  ChunkWriter c(first, last);
  for (uint64_t id = first; id <= last; ++id) {
    // Left empty for later records, which then refer to the definition written with the first one.
    std::function<void(ChunkWriter&)> definition;
    if (id == first) {  // later records use the chunk's definition
      definition = [](ChunkWriter& d) {
        d.FragmentHeader().Open("Event").CloseStart().Open("RecordID").CloseStart();
        // Substitution 0 is the template's one gap; each record fills it with its own id, given
        // under the same type code.
        d.Sub(0, 0x0A).End().End().EndFragment();
      };
    }
    c.Record(id, [&](ChunkWriter& r) {
      r.FragmentHeader().Instance(1, definition, {evtx_test::Int<uint64_t>(0x0A, id)});
      r.EndFragment();
    });
  }
  return c.Bytes();
}

struct Harness {
  base::FakeClock clock;
  base::Context ctx{clock};
  FakeClient fake;  // outlives the adapter, which holds it as its sink
  FakeClient* client = &fake;
  std::vector<std::string> warnings, errors, debug;
  // Guards the three lists while callbacks append to them. Tests read them without the lock, and
  // so only after the stopped signal.
  std::mutex mu;
  // Declared after the clock, context, fake, lists and mutex, so it is destroyed before everything
  // its callbacks and sink refer to.
  std::unique_ptr<EVTXAdapter> adapter;
  std::shared_ptr<base::Signal> stopped;

  // Passes an already opened in-memory source, so no path is needed. A write timeout of 0 selects
  // the default, seen below as 600 s.
  explicit Harness(std::string file, uint64_t writeTimeoutSec = 0) {
    EVTXConfig conf;
    conf.WriteTimeoutSec = writeTimeoutSec;
    conf.ClientOptions.OnWarning = [this](const std::string& w) { add(warnings, w); };
    conf.ClientOptions.OnError = [this](const base::Error& e) { add(errors, e.Text()); };
    conf.ClientOptions.DebugLog = [this](const std::string& d) { add(debug, d); };
    auto events = evtx::EventGenerator::GenerateEvents(
        std::make_unique<evtx_test::MemorySource>(std::move(file)));
    EXPECT_TRUE(events.has_value());
    adapter = std::make_unique<EVTXAdapter>(ctx, std::move(conf), std::move(*events),
                                            std::make_unique<FakeView>(fake));
    stopped = adapter->Start();
  }
  void add(std::vector<std::string>& to, const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    to.push_back(s);
  }
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const auto& s : client->ShippedRecords()) {
      out.push_back(base::WriteJSON(base::Value(s.Msg->JsonPayload)));
    }
    return out;
  }
};

// The largest 64-bit number of seconds does not fit a Duration; converted without a bound it would
// overflow instead of meaning a very long wait.
TEST(EVTXAdapter, AHugeWriteTimeoutSaturates) {
  Harness h(evtx_test::FileOf({chunkOf(1, 1)}), std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  ASSERT_EQ(h.client->ShippedRecords().size(), 1u);
  EXPECT_EQ(h.client->ShippedRecords()[0].Timeout, base::kMaxDuration);
  ASSERT_TRUE(h.adapter->Close().has_value());
}

TEST(EVTXAdapter, ShipsEveryRecordThenDrainsAndStops) {
  // Chunks of two, one and two records show that the order holds across chunk borders.
  Harness h(evtx_test::FileOf({chunkOf(1, 2), chunkOf(3, 3), chunkOf(4, 5)}));
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  EXPECT_EQ(h.payloads(),
            (std::vector<std::string>{R"({"Event":{"RecordID":1}})", R"({"Event":{"RecordID":2}})",
                                      R"({"Event":{"RecordID":3}})", R"({"Event":{"RecordID":4}})",
                                      R"({"Event":{"RecordID":5}})"}));
  const auto shipped = h.client->ShippedRecords();
  EXPECT_EQ(shipped[0].Timeout, 600s);
  // The timestamp is the adapter's clock at shipping, as these records carry no time of their own.
  EXPECT_EQ(shipped[0].Msg->TimestampMs,
            uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                         h.clock.Now().time_since_epoch())
                         .count()));
  // The message is evaluated only on failure, so errors[0] is not read from an empty list.
  EXPECT_TRUE(h.errors.empty()) << h.errors[0];  // a clean end of the file is no error
  EXPECT_EQ(h.debug, std::vector<std::string>{"finished processing file, waiting to drain"});
  EXPECT_EQ(h.client->Calls(), std::vector<std::string>{"drain 600"});

  ASSERT_TRUE(h.adapter->Close().has_value());
  // Close drains again, with the shorter limit of 60 s, before it closes the client.
  EXPECT_EQ(h.client->Calls(), (std::vector<std::string>{"drain 600", "drain 60", "close"}));
}

TEST(EVTXAdapter, DamageIsReportedAndTheRestShipped) {
  std::string file = evtx_test::FileOf({chunkOf(1, 1), chunkOf(2, 2)});
  // A chunk takes 65536 bytes, so 5536 bytes of the second one remain.
  file.resize(file.size() - 60000);  // the second chunk's record survives, its end does not
  Harness h(file);
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  EXPECT_EQ(h.payloads(), (std::vector<std::string>{R"({"Event":{"RecordID":1}})",
                                                    R"({"Event":{"RecordID":2}})"}));
  EXPECT_EQ(h.errors, std::vector<std::string>{"evtx.Parse(): unexpected EOF"});
}

TEST(EVTXAdapter, CloseStopsTheWalk) {
  std::vector<std::string> chunks;
  // Twenty chunks of 100 ids each: 1 to 100, 101 to 200 and so on up to 2000.
  for (uint64_t i = 0; i < 20; ++i) chunks.push_back(chunkOf(i * 100 + 1, i * 100 + 100));
  Harness h(evtx_test::FileOf(chunks));
  // Waiting for the first record makes sure that Close meets a walk already under way. Fewer than
  // 2000 shipped records then prove that it was cut short, and the stopped signal must still come.
  ASSERT_TRUE(h.client->WaitShipped(1));
  ASSERT_TRUE(h.adapter->Close().has_value());
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  EXPECT_LT(h.client->ShippedRecords().size(), 2000u);
}

TEST(EVTXAdapter, ConstructorAndValidateErrors) {
  base::Context ctx;
  EVTXConfig conf;
  auto started = NewEVTXAdapter(ctx, conf);
  ASSERT_FALSE(started.has_value());  // an empty path is not checked before opening
  EXPECT_NE(started.error().Text().find("open"), std::string::npos) << started.error().Text();

  const std::string path = ::testing::TempDir() + "evtx_adapter_test_wrong_magic.evtx";
  // Long enough to be read as a header, but with the wrong first bytes. The configuration still
  // has no identity, yet the file's error is the one returned.
  ASSERT_TRUE(os::WriteFile(path, std::string(200, 'x')).has_value());
  conf.FilePath = path;
  started = NewEVTXAdapter(ctx, conf);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "file is not an EVTX file (wrong magic)");

  // With the client options filled in, the missing path is the only error left to report. The
  // second configuration turns this round: it has a path but no client options, whose error comes
  // back with a prefix.
  conf.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  conf.ClientOptions.Identity.InstallationKey = "key";
  conf.ClientOptions.Platform = "json";
  conf.FilePath.clear();
  auto valid = conf.Validate();
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().Text(), "file_path missing");
  EVTXConfig none;
  none.FilePath = "x.evtx";
  valid = none.Validate();
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().Text().rfind("client_options: ", 0), 0u) << valid.error().Text();
}

}  // namespace
}  // namespace vrx_evtx
