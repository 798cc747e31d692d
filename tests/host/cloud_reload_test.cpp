/*
 * Runs ConfigStarter against a scripted watcher and recording adapters, so that a test can state
 * which starts and closes a cloud record causes, and in what order. StartConfig takes a first
 * record from the watcher factory and starts an adapter from the local configuration completed by
 * it; push then hands later records to the watcher's thread and waits until they are applied.
 * Starts, closes and watcher creation land in one Events list, which tests empty between steps.
 * The adapter set is shared with the starter, so tests can also shut it down and look at
 * Stopped().
 */
#include "host/cloud_reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "fake_adapters.h"
#include "host/config_start.h"
#include "host/dispatch.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What happened, in order: starts with the configuration they were given, and closes.
struct Events {
  // Events come from the watcher's thread during a reload and from the test's own thread at the
  // first start.
  std::mutex M;
  std::vector<std::string> List;
  void Add(std::string e) {
    std::lock_guard lk(M);
    List.push_back(std::move(e));
  }
  // Empties the list, so the next check sees only what happened since this one.
  std::vector<std::string> Take() {
    std::lock_guard lk(M);
    return std::exchange(List, {});
  }
};

// Stops when closed, like an adapter whose tasks end on Close.
class TestAdapter final : public utils::VRXClient {
 public:
  TestAdapter(Events& events, std::string name, std::shared_ptr<base::Signal> stopped)
      : events_(events), name_(std::move(name)), stopped_(std::move(stopped)) {}
  base::Expected<void> Close() override {
    events_.Add("close " + name_);
    // A reload waits for this signal before it starts the replacement, so without it an update
    // would never finish.
    stopped_->Close();
    return {};
  }

 private:
  Events& events_;
  std::string name_;
  std::shared_ptr<base::Signal> stopped_;
};

// The record of a changed configuration is handed over by the test; each one is applied on
// the watcher's thread before Push returns.
class ScriptedWatcher final : public ConfWatcher {
 public:
  // Held by both the fixture and the watcher, because the starter owns the watcher and may destroy
  // it before the test ends. M guards the other fields.
  struct Script {
    std::mutex M;
    std::condition_variable CV;
    std::deque<halvora::Dict> Pending;
    size_t Applied = 0;
    bool Closed = false;
  };
  explicit ScriptedWatcher(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  base::Expected<void> Close() override {
    std::lock_guard lk(s_->M);
    s_->Closed = true;
    return {};
  }
  base::Expected<void> WatchForChanges(const base::Context& ctx, base::Duration,
                                       const OnChange& onChange) override {
    std::unique_lock lk(s_->M);
    // The watching ends when Wait returns false; until then a wake-up without a pending record
    // just waits again.
    while (ctx.Wait(s_->CV, lk, [&] { return !s_->Pending.empty(); })) {
      halvora::Dict d = std::move(s_->Pending.front());
      s_->Pending.pop_front();
      // The lock is not held while the update is applied: Close and the test need it too, and a
      // reload can wait a long time for the previous adapter.
      lk.unlock();
      onChange(d);
      lk.lock();
      // Counted after onChange has returned, so a test that sees the new count also sees the
      // starts, closes and output of that update.
      ++s_->Applied;
      s_->CV.notify_all();
    }
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
};

halvora::Dict dict(std::string_view json) { return *halvora::UnmarshalCleanJSON(json).value(); }

// The cast is unchecked and relies on the member "fake" being backed by a FakeConfig. The result
// refers into c, so writing through it changes that configuration.
fake::FakeConfig& fakeOf(Configuration& c) {
  return *static_cast<fake::FakeConfig*>(c.General.Member("fake")->Record());
}

class CloudReloadTest : public ::testing::Test {
 protected:
  // The local values differ from those in the records, so the start event tells which source won:
  // port=7 comes from a record, iface=lo from here.
  CloudReloadTest() {
    fakeOf(local_).Port = 1;
    fakeOf(local_).Iface = "lo";
    local_.Cloud = {"o1", "g1", false};
  }

  ConfigStarter::RunFn run() {
    return [this](std::string_view type, Configuration conf, bool show) {
      const fake::FakeConfig& f = fakeOf(conf);
      std::string what =
          fmt::format("start {} port={} iface={} show={}", type, f.Port, f.Iface, show);
      // Recorded before the outcome is decided, so refused starts show up in the list as well.
      events_.Add(what);
      if (type != "fake") return base::Expected<utils::Started>(base::Error("no such type"));
      if (f.Fail) return base::Expected<utils::Started>(base::Error("port in use"));
      // The adapter and the set get the same signal: closing the adapter is what tells the set
      // that it stopped.
      auto stopped = base::Signal::Make();
      return base::Expected<utils::Started>(utils::Started{
          std::make_unique<TestAdapter>(events_, fmt::format("port={}", f.Port), stopped),
          stopped});
    };
  }

  // An empty first record makes the factory fail, as if the record could not be fetched. The text
  // is copied because the factory may run after the caller's view has ended.
  std::unique_ptr<ConfigStarter> starter(ConfigStarter::RunFn run, std::string_view first) {
    NewWatcherFn make = [this, first = std::string(first)](
                            const std::string& oid,
                            const std::string& guid) -> base::Expected<WatchedRecord> {
      events_.Add("watch " + oid + " " + guid);
      if (first.empty()) return base::Error("no route to host");
      return WatchedRecord{std::make_unique<ScriptedWatcher>(script_), dict(first)};
    };
    return std::make_unique<ConfigStarter>(set_, std::move(run), std::move(make));
  }

  // Hands the watcher a changed record and waits until it has been applied.
  void push(std::string_view json) {
    std::unique_lock lk(script_->M);
    // Counts what is applied, what is queued and the new record: after one finished push, 1 + 0 +
    // 1 = 2. This holds because push waits for its record, so none is taken from the queue but
    // still uncounted when the next push begins.
    const size_t target = script_->Applied + script_->Pending.size() + 1;
    script_->Pending.push_back(dict(json));
    script_->CV.notify_all();
    script_->CV.wait(lk, [&] { return script_->Applied == target; });
  }

  // Adapters refer to this list, so it is declared before the set that holds them and is destroyed
  // after it.
  Events events_;
  Configuration local_;
  std::shared_ptr<AdapterSet> set_ = AdapterSet::Make();
  std::shared_ptr<ScriptedWatcher::Script> script_ = std::make_shared<ScriptedWatcher::Script>();
};

TEST_F(CloudReloadTest, TheRecordCompletesTheLocalConfigurationAndNamesItsType) {
  auto s =
      starter(run(), R"({"sensor_type":"fake","fake":{"port":7},"cloud":{"show_config":true}})");
  ::testing::internal::CaptureStdout();
  // The type passed here is "other", yet "fake" is started: the record's sensor_type takes
  // precedence. StartConfig also writes the merged configuration back into its argument.
  ASSERT_TRUE(s->StartConfig("other", local_));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(events_.Take(), ElementsAre("watch o1 g1", "start fake port=7 iface=lo show=true"));
  EXPECT_EQ(out, "starting adapter: fake\nwatching for conf updates\n");
  EXPECT_EQ(fakeOf(local_).Port, 7);  // what runs, for the health port
}

TEST_F(CloudReloadTest, AppliedUpdatesReplaceTheAdapterAndStartFromTheLocalConfiguration) {
  auto s = starter(run(), R"({"sensor_type":"fake","fake":{"port":7}})");
  ASSERT_TRUE(s->StartConfig("fake", local_));
  // Drops the events of the first start, leaving just those of the updates.
  events_.Take();

  ::testing::internal::CaptureStdout();
  push(R"({"sensor_type":"fake","fake":{"port":8,"iface":"eth0"}})");
  push(R"({"sensor_type":"fake","fake":{"port":9}})");  // iface is back at its local value
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(events_.Take(), ElementsAre("close port=7", "start fake port=8 iface=eth0 show=false",
                                          "close port=8", "start fake port=9 iface=lo show=false"));
  EXPECT_EQ(out,
            "stopping previous adapter\nstarting new adapter: fake\ncloud config update applied\n"
            "stopping previous adapter\nstarting new adapter: fake\ncloud config update applied\n");

  // The replacement is the set's: the final shutdown closes it.
  ASSERT_TRUE(set_->CloseAll());
  EXPECT_THAT(events_.Take(), ElementsAre("close port=9"));
  // Three adapters have closed their stopped signals by now, yet none counts as stopping by
  // itself, since the reloads and the shutdown closed them.
  EXPECT_FALSE(set_->Stopped().Done());
}

// A reload waits for the previous adapter to stop before its replacement starts; that wait
// ends with the watching, so that a stuck adapter cannot hold up the starter's end.
TEST_F(CloudReloadTest, AReloadWaitingForAStuckAdapterEndsWithTheWatching) {
  auto stuck = base::Signal::Make();  // the first adapter's stopped signal, closed by the test
  bool first = true;
  // The lambda refers to the test's locals, which therefore have to outlive the starter's last
  // start.
  auto runStuck = [&, inner = run()](std::string_view type, Configuration conf,
                                     bool show) -> base::Expected<utils::Started> {
    // The exchange is true for the first call only; a replacement would take the ordinary path and
    // leave a start event.
    if (!std::exchange(first, false)) return inner(type, std::move(conf), show);
    // The adapter closes a signal of its own while the set watches stuck, so after Close it still
    // looks as if it were running.
    return utils::Started{std::make_unique<TestAdapter>(events_, "stuck", base::Signal::Make()),
                          stuck};
  };
  auto s = starter(runStuck, R"({"sensor_type":"fake","fake":{"port":7}})");
  ASSERT_TRUE(s->StartConfig("fake", local_));
  events_.Take();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    // Queued by hand, since push would block until the update was applied, and this one cannot
    // finish while the adapter is stuck.
    std::lock_guard lk(script_->M);
    script_->Pending.push_back(dict(R"({"sensor_type":"fake","fake":{"port":8}})"));
    script_->CV.notify_all();
  }
  // Polls for at most 500 times 10 ms, about 5 seconds. Take empties the list on each round, so
  // the loop ends on the round that finds the close, which comes just before the reload starts
  // waiting.
  for (int i = 0; i < 500 && events_.Take() != std::vector<std::string>{"close stuck"}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // until the reload waits
  }
  // Destroyed on another thread so that the wait for it can have a limit; done here, a starter
  // that hangs would hang the test.
  auto ended = std::async(std::launch::async, [&] { s.reset(); });
  const bool endedInTime = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  stuck->Close();  // lets a reload that kept waiting go on, so the test ends either way
  ended.wait();
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(endedInTime);
  // A start fake port=8 event here would mean that two adapters had run side by side.
  EXPECT_THAT(events_.Take(), ElementsAre());  // nothing started beside the stuck adapter
  EXPECT_EQ(err,
            "cloud config update not applied: watching ended while the previous adapter was "
            "stopping\n");
}

// Decoding comes before the running adapter is touched, so a bad value costs no restart: no close
// is recorded, and the final shutdown still finds the adapter on port 7.
TEST_F(CloudReloadTest, AnUpdateThatDoesNotDecodeLeavesTheAdapterRunning) {
  auto s = starter(run(), R"({"sensor_type":"fake","fake":{"port":7}})");
  ASSERT_TRUE(s->StartConfig("fake", local_));
  events_.Take();
  ::testing::internal::CaptureStderr();
  push(R"({"sensor_type":"fake","fake":{"port":"not a number"}})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start of the message is compared, as the rest is the decoder's own wording.
  EXPECT_THAT(err, ::testing::StartsWith("cloud config update refused, the adapter keeps its "
                                         "current config: error decoding config: "));
  EXPECT_THAT(events_.Take(), ElementsAre());
  ASSERT_TRUE(set_->CloseAll());
  EXPECT_THAT(events_.Take(), ElementsAre("close port=7"));
}

TEST_F(CloudReloadTest, AnUpdateThatDoesNotStartGivesWayToThePreviousConfiguration) {
  auto s = starter(run(), R"({"sensor_type":"fake","fake":{"port":7}})");
  ASSERT_TRUE(s->StartConfig("fake", local_));
  events_.Take();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  push(R"({"sensor_type":"fake","fake":{"port":8,"fail":true}})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The old adapter is already closed when the new start fails, so going back means a fresh start
  // from the kept configuration, not just leaving it alone.
  EXPECT_THAT(events_.Take(), ElementsAre("close port=7", "start fake port=8 iface=lo show=false",
                                          "start fake port=7 iface=lo show=false"));
  EXPECT_EQ(err, "cloud config update refused, error starting adapter fake: port in use\n");
  EXPECT_THAT(out, HasSubstr("restarting adapter with the previous config: fake\n"
                             "adapter restarted with the previous config\n"));
  // The flag stands for a failed rollback, not for a refused update.
  EXPECT_FALSE(s->ReloadFailed());

  // The previous configuration runs again and is the one the next update replaces.
  push(R"({"sensor_type":"fake","fake":{"port":9}})");
  // Closing port=7 shows that the restarted adapter was tracked again; otherwise this update would
  // have nothing to close.
  EXPECT_THAT(events_.Take(), ElementsAre("close port=7", "start fake port=9 iface=lo show=false"));
}

TEST_F(CloudReloadTest, ARollbackThatFailsEndsTheProcessAsAFailure) {
  int starts = 0;
  ConfigStarter::RunFn inner = run();
  // The first start succeeds; every later one fails, the previous configuration's too.
  auto s = starter(
      [&](std::string_view type, Configuration conf, bool show) {
        // starts is 0 at the first start, 1 for the update and 2 for the rollback, so the last two
        // fail. conf is a copy, so the configuration kept for the rollback is not altered.
        if (starts++ > 0) fakeOf(conf).Fail = true;
        return inner(type, std::move(conf), show);
      },
      R"({"sensor_type":"fake","fake":{"port":7}})");
  ASSERT_TRUE(s->StartConfig("fake", local_));
  ::testing::internal::CaptureStderr();
  push(R"({"sensor_type":"fake","fake":{"port":8}})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("error restarting adapter with the previous config, exiting: port "
                             "in use\n"));
  EXPECT_TRUE(s->ReloadFailed());
  // The update closed the old adapter and no start succeeded, so the set reports a stop although
  // no adapter ended by itself. ReloadFailed is what marks that end as a failure.
  EXPECT_TRUE(set_->Stopped().Done());

  // Nothing runs now, so a later update has nothing to replace.
  events_.Take();
  ::testing::internal::CaptureStderr();
  // The watcher still takes records after the failed rollback, so push returns instead of waiting
  // forever.
  push(R"({"sensor_type":"fake","fake":{"port":9}})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cloud config update not applied: the adapter is shutting down or no longer running\n");
  EXPECT_THAT(events_.Take(), ElementsAre());
}

TEST_F(CloudReloadTest, AnUpdateAfterTheFinalShutdownBeganDoesNothing) {
  auto s = starter(run(), R"({"sensor_type":"fake","fake":{"port":7}})");
  ASSERT_TRUE(s->StartConfig("fake", local_));
  // Once the set is closing, a reload must not start anything, as the shutdown has already closed
  // what it held.
  ASSERT_TRUE(set_->CloseAll());
  events_.Take();
  ::testing::internal::CaptureStderr();
  push(R"({"sensor_type":"fake","fake":{"port":8}})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cloud config update not applied: the adapter is shutting down or no longer running\n");
  EXPECT_THAT(events_.Take(), ElementsAre());
}

TEST_F(CloudReloadTest, StartFailures) {
  struct Case {
    std::string Name;
    std::string Record;  // empty: the record cannot be fetched
    // Compared as a prefix of the returned error, while Logged may stand anywhere in the standard
    // error output.
    std::string Error;
    std::string Logged;
  };
  const std::vector<Case> cases = {
      {"fetch", "", "creating conf update client: no route to host",
       "error creating conf update client: no route to host\n"},
      {"decode", R"({"fake":{"port":[1]}})", "unmarshalling conf update: ", "error unmarshalling"},
      // A secret of the wrong type is named, never printed.
      {"secret", R"({"fake":{"credentials":[{"passphrase":98765432}]}})",
       "unmarshalling conf update: json: fake.credentials[0].passphrase: expected string, got "
       "number",
       "error unmarshalling conf update: json: fake.credentials[0].passphrase: expected string, "
       "got number\n"},
      // Without sensor_type the empty type is started, and dispatch knows no such type.
      {"no type", R"({"fake":{"port":7}})", "running adapter: unknown adapter_type: \n",
       "unknown adapter_type: \nerror running adapter: unknown adapter_type: \n"},
  };
  const base::Context background;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Uses the real dispatch instead of run(), so the unknown type is refused by the code that
    // knows the types.
    auto s = starter([&](std::string_view type, Configuration conf,
                         bool show) { return RunAdapter(background, type, show, std::move(conf)); },
                     c.Record);
    // A fresh copy for each case, because StartConfig may change the configuration it is given.
    Configuration conf = local_;
    ::testing::internal::CaptureStderr();
    auto r = s->StartConfig("fake", conf);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.Error));
    EXPECT_THAT(err, HasSubstr(c.Logged));
    // Checked in all cases, though only the secret case has these digits in its record. The value
    // is a number where a string belongs, so an error that quoted the offending value would print
    // it.
    EXPECT_THAT(err, Not(HasSubstr("98765432")));
  }
}

TEST(CloudConfigDecoder, StartsEveryUpdateFromTheLocalJSON) {
  Configuration local;
  fakeOf(local).Iface = "lo";
  fakeOf(local).Tags = {"a"};
  // The local configuration is handed over as JSON text, and each call below decodes its record on
  // top of that same text.
  auto decode = NewCloudConfigDecoder(base::ToJSON(local));
  auto first = decode(dict(R"({"fake":{"iface":"eth0","tags":["b"]}})"));
  ASSERT_TRUE(first);
  // The second record sets neither iface nor tags, so both must return to "lo" and "a"; values
  // left from the first would read "eth0" and "b".
  EXPECT_EQ(fakeOf(*first).Iface, "eth0");
  auto second = decode(dict(R"({"sensor_type":"fake"})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SensorType, "fake");
  EXPECT_EQ(fakeOf(*second).Iface, "lo");
  EXPECT_THAT(fakeOf(*second).Tags, ElementsAre("a"));

  // Broken local JSON does not show when the decoder is made but when it is first used, and then
  // even an empty record fails.
  auto broken = NewCloudConfigDecoder("{not json")(dict("{}"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), ::testing::StartsWith("local config: "));
}

}  // namespace
}  // namespace host
