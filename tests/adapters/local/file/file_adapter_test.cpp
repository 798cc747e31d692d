#include "adapters/local/file/file_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "adapters/local/fed_source.h"
#include "base/compress.h"
#include "base/hash.h"
#ifndef _WIN32
#include "os/fifo_probe.h"
#endif
#include "os/files.h"
#include "os/path.h"
#include "support/fake_client.h"

namespace vrx_file {
namespace {

using fakes::FakeClient;
using fakes::FakeView;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Messages the adapter logged, by level.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  bool WaitFor(const std::string& part, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return count(part) >= n; });
  }
  size_t count(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    return count(part);
  }
};

class FileAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (std::filesystem::temp_directory_path() /
           ("file-adapter-" + std::to_string(base::FastRandom())))
              .string();
    std::filesystem::create_directories(dir);
    conf.FilePath = dir + "/*.log";
    conf.ClientOptions.DebugLog = [this](const std::string& s) { log.Add("DBG " + s); };
    conf.ClientOptions.OnWarning = [this](const std::string& s) { log.Add("WRN " + s); };
    conf.ClientOptions.OnError = [this](const base::Error& e) { log.Add("ERR " + e.Text()); };
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard<std::mutex> lock(log.mu);
      for (const std::string& l : log.lines) std::cerr << l << "\n";
    }
    hold.store(false);
    if (adapter) {
      EXPECT_TRUE(adapter->Close());
    }
    std::filesystem::remove_all(dir);
  }
  // Every record waits in Ship until `hold` is cleared.
  void HoldShipping() {
    hold.store(true);
    client.Outcome = [this](const fakes::Message&, base::Duration) {
      ++shipping;
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::optional<base::Error>();
    };
  }
  void WaitUntilShipping() {
    while (shipping.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Starts the adapter and waits for its first cycle to have started `handlers` handlers.
  void Start(size_t handlers = 0) {
    adapter = std::make_unique<FileAdapter>(conf, std::make_unique<FakeView>(client), clock);
    stopped = adapter->Start();
    ASSERT_TRUE(log.WaitFor("[POLL#1] Found"));
    ASSERT_TRUE(log.WaitFor("[TAIL START]", handlers));
  }
  // Moves the clock on by `by` once the poller sleeps, and waits for the cycle that wakes it
  // to have listed the files. The poller is the only thread that waits on the clock, and it
  // reads the clock for its next wake-up when a cycle ends: time moved before it sleeps would
  // push that wake-up on, and a clock stepped on until it wakes would run ahead of file times.
  void Cycle(base::Duration by = kPollPeriod) {
    for (int i = 0; i < 10000 && clock.Waiting() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(clock.Waiting(), 0u) << "the poller does not sleep";
    const size_t before = log.Count("] Found ");
    clock.Advance(by);
    ASSERT_TRUE(log.WaitFor("] Found ", before + 1)) << "no poll cycle";
  }
  // Leaves the files idle for 40 s by the clock, past a 30 s inactivity threshold, one poll
  // period at a time: a longer step would wake the poller at the end of its period while the
  // clock is still being moved on, and its cycle could read the time of either.
  void IdleForFourCycles() {
    for (int i = 0; i < 4; ++i) Cycle();
  }
  std::string Path(const std::string& name) const { return os::Join({dir, name}); }
  static void Append(const std::string& path, std::string_view data) {
    base::Expected<os::File> f = os::File::OpenAppend(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(data));
  }

  base::FakeClock clock{base::Clock::Real().Now()};
  FakeClient client;
  Log log;
  FileConfig conf;
  std::string dir;
  std::unique_ptr<FileAdapter> adapter;
  std::shared_ptr<base::Signal> stopped;
  std::atomic<bool> hold{false};
  std::atomic<int> shipping{0};
};

TEST_F(FileAdapterTest, ExistingFilesFromTheirEndLaterOnesFromTheirStart) {
  Append(Path("a.log"), "old\n");
  Start(1);
  Append(Path("a.log"), "new\n\n");
  Append(Path("b.log"), "first\n");
  Cycle();
  ASSERT_TRUE(client.WaitShipped(2));
  std::vector<std::string> got = client.Texts();
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("first", "new"));
  EXPECT_EQ(client.ShippedRecords()[0].Timeout, std::chrono::seconds(600));
}

TEST_F(FileAdapterTest, BackfillReadsExistingFilesFromTheStart) {
  conf.Backfill = true;
  conf.WriteTimeoutSec = 5;
  Append(Path("a.log"), "old 1\nold 2\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(2));
  EXPECT_THAT(client.Texts(), ElementsAre("old 1", "old 2"));
  EXPECT_EQ(client.ShippedRecords()[0].Timeout, std::chrono::seconds(5));
}

TEST_F(FileAdapterTest, MultiLineJSONJoinsObjectsAndCountsOnlyBracesOutsideStrings) {
  conf.MultiLineJSON = true;
  conf.Backfill = true;
  Append(Path("a.log"),
         "{\n  \"a\": 1,\n\n  \"b\": \"}}{\"\n}\nplain text\n{\"one\": \"line\"}\n"
         "}\n{\"after\": 2}\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(5));
  EXPECT_THAT(client.Texts(), ElementsAre("{\"a\": 1,\"b\": \"}}{\"}", "plain text",
                                          "{\"one\": \"line\"}", "}", "{\"after\": 2}"));
}

TEST(BraceDepthTest, Cases) {
  struct Case {
    std::string_view line;
    int64_t before, after;
  } cases[] = {
      {"{", 0, 1},      {"}", 1, 0},         {"}}}", 0, 0},
      {"\"{\"", 0, 0},  {"\"\\\"{\"", 0, 0}, {"{\"a\":\"}\"}", 0, 0},
      {"x\\\"{", 0, 0}, {"{{}", 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(BraceDepth(c.line, c.before), c.after) << c.line;
}

TEST_F(FileAdapterTest, RemovedFileIsForgottenAndItsSuccessorReadFromTheStart) {
  Append(Path("a.log"), "");
  Start(1);
  Append(Path("a.log"), "one\n");
  ASSERT_TRUE(client.WaitShipped(1));
  ASSERT_TRUE(os::Remove(Path("a.log")));
  // Listings during the follower's grace for a successor keep the file; the first one after
  // it forgets the file.
  const std::string removal = "ERR [REMOVAL] File removed from disk: " + Path("a.log");
  for (int i = 0; i < 10 && log.Count(removal) == 0; ++i) {
    Cycle();
    log.WaitFor(removal, 1, std::chrono::seconds(1));
  }
  ASSERT_EQ(log.Count(removal), 1u);
  // The follower's end says why it ended: the removal let it read to the end, then stopped it.
  EXPECT_TRUE(log.WaitFor("| reason: stopped at the end of the file", 1));
  Append(Path("a.log"), "two\n");
  Cycle();
  ASSERT_TRUE(client.WaitShipped(2));
  EXPECT_THAT(client.Texts(), ElementsAre("one", "two"));
}

// A rotation by rename whose successor the program creates only when told to reopen: a
// listing in between must neither cut off what it still writes to the old file nor leave the
// successor unread until the next listing.
TEST_F(FileAdapterTest, AListingBetweenRenameAndSuccessorKeepsFollowing) {
  Append(Path("a.log"), "");
  Start(1);
  base::Expected<os::File> writer = os::File::OpenAppend(Path("a.log"));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write("one\n"));
  ASSERT_TRUE(client.WaitShipped(1));
  ASSERT_TRUE(os::Rename(Path("a.log"), Path("a.log.1")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the follower sees the move
  Cycle();
  ASSERT_TRUE(writer->Write("late\n"));
  Append(Path("a.log"), "two\n");
  ASSERT_TRUE(client.WaitShipped(3));
  EXPECT_THAT(client.Texts(), ElementsAre("one", "late", "two"));
  EXPECT_EQ(log.Count("[REMOVAL]"), 0u);
}

// A follower held back by shipping has not yet reached the end of the file that was renamed
// away: the missing name is a rotation, not a removal, and the follower goes on to the
// successor by itself.
TEST_F(FileAdapterTest, AListingBetweenRenameAndSuccessorKeepsAFollowerThatIsBehind) {
  HoldShipping();
  Append(Path("a.log"), "");
  Start(1);
  Append(Path("a.log"), "one\ntwo\n");
  WaitUntilShipping();
  ASSERT_TRUE(os::Rename(Path("a.log"), Path("a.log.1")));
  Cycle();
  Append(Path("a.log"), "three\n");
  hold.store(false);
  ASSERT_TRUE(client.WaitShipped(3));
  EXPECT_THAT(client.Texts(), ElementsAre("one", "two", "three"));
  EXPECT_EQ(log.Count("[REMOVAL]"), 0u);
  // The follower holds the successor now, and the table says so.
  Cycle();
  const std::string inode = std::to_string(os::Stat(Path("a.log"))->Id.Index);
  EXPECT_TRUE(log.WaitFor("inode: tailed=" + inode + " current=" + inode + " "));
}

// A FIFO or a directory that matches the pattern is no file to follow: it is skipped with one
// warning, and nothing opens it, so it holds up neither the cycle nor the stop.
TEST_F(FileAdapterTest, WhatIsNoRegularFileIsSkippedWithOneWarning) {
  std::vector<std::string> skipped = {"c.log"};
  std::filesystem::create_directories(Path("c.log"));
#ifndef _WIN32
  os::testing::FifoProbe fifo(Path("b.log"));
  ASSERT_TRUE(fifo.Made());
  skipped.push_back("b.log");
#endif
  Append(Path("d.log"), "");
  Start(1);
  EXPECT_TRUE(log.WaitFor("[TAIL START] Beginning to tail: " + Path("d.log")));
  Cycle();
  Append(Path("d.log"), "one\n");
  ASSERT_TRUE(client.WaitShipped(1));
  for (const std::string& name : skipped) {
    EXPECT_EQ(log.Count("WRN [SKIP] Not a regular file: " + Path(name)), 1u) << name;
    EXPECT_EQ(log.Count("[TAIL START] Beginning to tail: " + Path(name)), 0u) << name;
  }
  EXPECT_TRUE(adapter->Close());
  adapter.reset();
#ifndef _WIN32
  EXPECT_FALSE(fifo.Opened());
#endif
}

// Windows refuses to replace a file while a handle to it is open, and a follower lets go of its
// file just after it reports its end: the replacement waits for that, as a rotating program would.
bool ReplaceOnceReleased(const std::string& from, const std::string& to) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (os::Rename(from, to)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A stopped file is followed again only when it changed after the stop; the same file then
// goes on where it was stopped, and another file under its name is read from its start.
TEST_F(FileAdapterTest, IdleFileIsStoppedAndReadAgainWhenWritten) {
  conf.InactivityThreshold = 30;
  conf.ReactivationThreshold = 150;
  conf.Backfill = true;
  Append(Path("a.log"), "one\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(1));
  auto idle = [&](size_t times) {
    IdleForFourCycles();
    EXPECT_TRUE(log.WaitFor("ERR [INACTIVITY] File inactive: " + Path("a.log"), times));
    EXPECT_TRUE(log.WaitFor("[TAIL END] Lines channel closed for: " + Path("a.log"), times));
  };
  idle(1);
  // Its last write is within the reactivation threshold, but it came before the stop.
  Cycle();
  Cycle();
  EXPECT_EQ(log.Count("[REACTIVATION]"), 0u);
  Append(Path("a.log"), "two\n");
  // The file's time is real; the clock is ahead, within the reactivation threshold.
  Cycle();
  EXPECT_TRUE(log.WaitFor("ERR [REACTIVATION] File reactivated: " + Path("a.log")));
  ASSERT_TRUE(client.WaitShipped(2));
  idle(2);
  ASSERT_TRUE(os::WriteFile(Path("new"), "three\n"));
  ASSERT_TRUE(ReplaceOnceReleased(Path("new"), Path("a.log")));
  Cycle();
  EXPECT_TRUE(log.WaitFor("[REACTIVATION] File reactivated: ", 2));
  ASSERT_TRUE(client.WaitShipped(3));
  Cycle();
  EXPECT_THAT(client.Texts(), ElementsAre("one", "two", "three"));
  // The file replaced is gone: nothing of it can be read, and that is said once.
  EXPECT_EQ(log.Count("WRN [ROTATION] " + Path("a.log") + " was replaced while stopped"), 1u);
}

// Lines written to an idle file just before it is rotated away are read from where its
// follower stopped, before the file that now holds the name, and only once.
TEST_F(FileAdapterTest, AStoppedFileRotatedAwayIsReadOnBeforeItsSuccessor) {
  conf.InactivityThreshold = 30;
  conf.ReactivationThreshold = 120;
  conf.Backfill = true;
  Append(Path("a.log"), "1\n2\n3\n4\n5\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(5));
  IdleForFourCycles();
  ASSERT_TRUE(log.WaitFor("[TAIL END] Lines channel closed for: " + Path("a.log")));
  Append(Path("a.log"), "6\n7\n8\n");
  ASSERT_TRUE(os::Rename(Path("a.log"), Path("a.log.1")));
  Append(Path("a.log"), "9\n");
  Cycle();
  ASSERT_TRUE(client.WaitShipped(8));
  Cycle();
  ASSERT_TRUE(client.WaitShipped(9));
  Cycle();
  Cycle();
  EXPECT_THAT(client.Texts(), ElementsAre("1", "2", "3", "4", "5", "6", "7", "8", "9"));
  EXPECT_EQ(log.Count("[ROTATION]"), 0u);
}

#ifdef __linux__
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
#endif

// Idle followed files hold no thread each: a few threads serve them all, and a write to any of
// them wakes its handler.
TEST_F(FileAdapterTest, IdleFilesShareAFewThreadsAndEachWakesOnAWrite) {
  conf.Backfill = true;
  constexpr int kFiles = 40;
  auto name = [](int i) { return fmt::format("f{:02}.log", i); };
  for (int i = 0; i < kFiles; ++i) Append(Path(name(i)), fmt::format("first {}\n", i));
#ifdef __linux__
  const size_t before = Threads();
#endif
  Start(kFiles);
  ASSERT_TRUE(client.WaitShipped(kFiles));
#ifdef __linux__
  // The poller, the system watcher and the pool; a thread per file would be 40 more.
  EXPECT_LE(Threads(), before + 8);
#endif
  for (int i = 0; i < kFiles; ++i) Append(Path(name(i)), fmt::format("second {}\n", i));
  ASSERT_TRUE(client.WaitShipped(2 * kFiles));
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    want.push_back(fmt::format("first {}", i));
    want.push_back(fmt::format("second {}", i));
  }
  std::vector<std::string> got = client.Texts();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(FileAdapterTest, TooOldFileIsSkippedEveryCycle) {
  conf.InactivityThreshold = 5;
  Append(Path("a.log"), "one\n");
  clock.Advance(std::chrono::seconds(60));
  Start();
  Cycle();
  EXPECT_TRUE(log.WaitFor("WRN [SKIP] File too old to open: " + Path("a.log"), 2));
}

TEST_F(FileAdapterTest, AHandlerWaitingForTheWindowIsNotStale) {
  HoldShipping();
  Append(Path("a.log"), "");
  Start(1);
  Append(Path("a.log"), "one\n");
  WaitUntilShipping();
  Cycle();
  Append(Path("a.log"), "two\n");
  Cycle();
  Append(Path("a.log"), "three\n");
  Cycle();
  hold.store(false);
  ASSERT_TRUE(client.WaitShipped(3));
  EXPECT_EQ(log.Count("[STALE HANDLE]"), 0u);
  EXPECT_THAT(client.Texts(), ElementsAre("one", "two", "three"));
}

TEST_F(FileAdapterTest, SerializedFilesShipOneAfterTheOther) {
  conf.SerializeFiles = true;
  conf.NoFollow = true;
  conf.Backfill = true;
  Append(Path("a.log"), "a1\na2\n");
  Append(Path("b.log"), "b1\nb2\n");
  Start();
  ASSERT_TRUE(client.WaitShipped(4));
  std::vector<std::string> got = client.Texts();
  const bool aFirst = got[0] == "a1";
  EXPECT_THAT(got, aFirst ? ElementsAreArray({"a1", "a2", "b1", "b2"})
                          : ElementsAreArray({"b1", "b2", "a1", "a2"}));
}

TEST_F(FileAdapterTest, MalformedPatternEndsThePollTask) {
  conf.FilePath = dir + "/[a.log";
  adapter = std::make_unique<FileAdapter>(conf, std::make_unique<FakeView>(client), clock);
  stopped = adapter->Start();
  EXPECT_TRUE(stopped->WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(log.WaitFor("ERR glob error: syntax error in pattern"));
}

TEST_F(FileAdapterTest, CloseEndsHandlersBlockedInShip) {
  client.BlockUntilDrain = true;
  Append(Path("a.log"), "");
  Start(1);
  Append(Path("a.log"), "one\n");
  ASSERT_TRUE(client.WaitAttempts(1));
  std::thread advance([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clock.Advance(std::chrono::seconds(11));
  });
  EXPECT_TRUE(adapter->Close());
  advance.join();
  EXPECT_THAT(client.Calls(), ElementsAre("begin drain", "drain 60", "close"));
  adapter.reset();
}

// Real Parquet files, plain and gzip-compressed, are decoded once each into one record per row,
// in row order.
TEST_F(FileAdapterTest, ParquetFilesShipOneRecordPerRow) {
  std::ifstream in(std::string(PARQUET_FIXTURES) + "/two_groups.parquet", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  ASSERT_FALSE(bytes.str().empty());
  ASSERT_TRUE(os::WriteFile(Path("rows.parquet"), bytes.str()));
  ASSERT_TRUE(os::WriteFile(Path("rows.Parquet.gz"), base::GzipCompress(bytes.str())));
  conf.FilePath = dir + "/rows.*";
  Start();
  ASSERT_TRUE(log.WaitFor("[PARQUET DONE]", 2));
  std::vector<std::string> got = client.Texts();
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size() % 2, 0u);
  const size_t rows = got.size() / 2;
  EXPECT_EQ(log.Count("rows=" + std::to_string(rows) + " "), 2u);
  // Both decodes run side by side, so only the set of records is fixed.
  for (const char* name : {"rows.parquet", "rows.Parquet.gz"}) {
    EXPECT_EQ(log.Count("[PARQUET DONE] " + Path(name) + " | rows=" + std::to_string(rows)), 1u);
  }
  std::vector<std::string> want;
  for (size_t i = 0; i < rows; ++i) {
    want.push_back(fmt::format("{{\"a\":\"row {}\",\"b\":{}}}", i, i * 10));
  }
  std::vector<std::string> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> wantTwice;
  for (const std::string& w : want) wantTwice.insert(wantTwice.end(), {w, w});
  std::sort(wantTwice.begin(), wantTwice.end());
  EXPECT_EQ(sorted, wantTwice);
  // Another cycle finds both unchanged and ships nothing again.
  Cycle();
  EXPECT_EQ(client.Texts().size(), got.size());
}

TEST(ParquetDetectTest, ByNameOrBySignature) {
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("parquet-detect-" + std::to_string(base::FastRandom())))
                              .string();
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name, content;
    bool parquet;
  } cases[] = {
      {"x.PARQUET", "", true},        {"x.parquet.GZ", "", true},
      {"x.bin", "PAR1xxxPAR1", true}, {"y.bin", "PAR1PAR", false},
      {"z.gz", "PAR1xxxPAR1", true},  {"t.txt", "plain text here", false},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    ASSERT_TRUE(os::WriteFile(path, c.content));
    base::Expected<bool> got = DetectParquetFile(path);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.parquet) << c.name;
  }
  EXPECT_FALSE(DetectParquetFile(dir + "/missing.bin"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vrx_file
