#include "lib/tail/tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "os/path.h"
#include "tail_test_util.h"

namespace tail::testing {
namespace {

using ::testing::ElementsAreArray;

Config Following(bool poll) {
  Config c;
  c.ReOpen = true;
  c.Follow = true;
  c.MustExist = true;
  c.CompleteLines = true;
  c.Poll = poll;
  c.Logger = DiscardingLogger();
  return c;
}

#ifndef _WIN32
// Descriptors of this process that name a deleted file.
int DeletedDescriptors(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir, 0) == 0 && target.find("(deleted)") != std::string::npos) ++n;
  }
  return n;
}
#endif

// Each case runs with either watcher, and with a consumer that pulls with Next or one that is
// served the way the file adapter serves its handlers (parked while the file is idle).
class FollowTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  static bool poll() { return std::get<0>(GetParam()); }
  static bool served() { return std::get<1>(GetParam()); }
  void SetUp() override {
    dir = ScratchDir();
    path = dir + "/app.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::unique_ptr<Tail> Start(Config c) {
    base::Expected<std::unique_ptr<Tail>> t = TailFile(path, std::move(c));
    EXPECT_TRUE(t) << t.error().Text();
    return t ? std::move(*t) : nullptr;
  }
  std::string dir, path;
};

TEST_P(FollowTest, DeliversLinesAsWrittenAndHoldsBackPartialOnes) {
  AppendTo(path, "");
  auto t = Start(Following(poll()));
  Consumer c(*t, served());
  os::File w = OpenAppend(path);
  Append(w, "line 1\nline 2\r\n");
  c.WaitFor(2);
  Append(w, "li");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Append(w, "ne 3\n");
  std::vector<Line> got = c.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text, "line 1");
  EXPECT_EQ(got[1].Text, "line 2\r");
  EXPECT_EQ(got[2].Text, "line 3");
  EXPECT_EQ(got[2].Num, 3);
  EXPECT_EQ(got[0].SeekInfo.Offset, 7);
  EXPECT_EQ(got[2].SeekInfo.Offset, 22);
  // Served and watched by notifications alone, it waited parked, with no thread blocked on it;
  // the polling watcher needs a thread that waits, and so does Windows' notification watcher,
  // which also looks at the file every second.
  if (served()) {
#ifdef _WIN32
    EXPECT_EQ(c.Parks(), 0);
#else
    EXPECT_EQ(c.Parks() > 0, !poll());
#endif
  }
}

TEST_P(FollowTest, TruncationRestartsAtTheBeginning) {
  AppendTo(path, "old 1\nold 2\n");
  auto t = Start(Following(poll()));
  Consumer c(*t, served());
  c.WaitFor(2);
  os::File w;
  {
    base::Expected<os::File> f = os::File::Create(path);
    ASSERT_TRUE(f);
    w = std::move(*f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Append(w, "new 1\n");
  std::vector<Line> got = c.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Text, "new 1");
  EXPECT_EQ(got[2].Num, 1);
}

// The writer keeps writing to the renamed file until it is told to reopen; only then does it
// write to the new one. Every line arrives once, in order, and the old handle is closed.
TEST_P(FollowTest, RenameAndRecreateLosesNothingTheWriterStillWritesToTheOldFile) {
  AppendTo(path, "");
  auto t = Start(Following(poll()));
  Consumer c(*t, served());
  os::File w = OpenAppend(path);
  Append(w, "line 1\nline 2\n");
  c.WaitFor(2);
  ASSERT_TRUE(os::Rename(path, path + ".1"));
  AppendTo(path, "");  // created empty, as rotation does
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Append(w, "line 3\nline 4");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Append(w, "\n");
  w = OpenAppend(path);  // told to reopen
  Append(w, "line 5\n");
  EXPECT_THAT(c.WaitFor(5), ::testing::SizeIs(5));
  EXPECT_THAT(c.Texts(), ElementsAreArray(Numbered(1, 5)));
  EXPECT_EQ(c.WaitFor(5).back().Num, 1);
#ifndef _WIN32
  ASSERT_TRUE(os::Remove(path + ".1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(DeletedDescriptors(dir), 0);
#endif
}

// Writes numbered lines to a path, and every `every` renames the file away the way a numbered
// rotation does (app.log.1 to app.log.2, ..., app.log to app.log.1), writes a few more lines to
// the renamed file, as a program does until it is told to reopen, and goes on with a new file.
class RotatingWriter {
 public:
  RotatingWriter(std::string path, std::chrono::milliseconds every)
      : path_(std::move(path)), every_(every), thread_([this] { run(); }) {}
  ~RotatingWriter() { Finish(); }
  // Stops after the next rotation's successor has some lines; returns how many were written.
  int Finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return n_;
  }
  int Rotations() const { return rotations_.load(); }

 private:
  void run() {
    os::File w = OpenAppend(path_);
    auto next = std::chrono::steady_clock::now() + every_;
    while (!stop_.load()) {
      Append(w, "line " + std::to_string(++n_) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (std::chrono::steady_clock::now() < next) continue;
      for (int k = rotations_.load(); k >= 1; --k) {
        ASSERT_TRUE(
            os::Rename(path_ + "." + std::to_string(k), path_ + "." + std::to_string(k + 1)));
      }
      ASSERT_TRUE(os::Rename(path_, path_ + ".1"));
      for (int i = 0; i < 3; ++i) Append(w, "line " + std::to_string(++n_) + "\n");
      w = OpenAppend(path_);
      rotations_.fetch_add(1);
      next += every_;
    }
    Append(w, "line " + std::to_string(++n_) + "\n");
  }

  const std::string path_;
  const std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rotations_{0};
  int n_ = 0;
  std::thread thread_;
};

// A consumer held back for several rotations: the files that held the name in between were
// renamed away before the follower reached them. Each is read whole, oldest first, so every
// line arrives once and in order.
TEST_P(FollowTest, RotationsWhileTheConsumerIsHeldBackLoseNothing) {
  AppendTo(path, "");
  auto t = Start(Following(poll()));
  Consumer c(*t, served());
  RotatingWriter w(path, std::chrono::milliseconds(1000));
  c.WaitFor(50);
  c.Pause();
  while (w.Rotations() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Resume();
  while (w.Rotations() < 7) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int written = w.Finish();
  c.WaitFor(static_cast<size_t>(written), std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // anything repeated comes too
  EXPECT_THAT(c.Texts(), ElementsAreArray(Numbered(1, written)));
}

TEST_P(FollowTest, DeletedFileIsLetGoAndItsSuccessorReadFromTheStart) {
  AppendTo(path, "line 1\n");
  auto t = Start(Following(poll()));
  Consumer c(*t, served());
  c.WaitFor(1);
  {
    os::File w = OpenAppend(path);
    Append(w, "line 2\n");
    ASSERT_TRUE(os::Remove(path));
  }
  c.WaitFor(2);
#ifndef _WIN32
  // Nobody writes a successor: the old handle goes after the grace period.
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  EXPECT_EQ(DeletedDescriptors(dir), 0);
#endif
  AppendTo(path, "line 3\n");
  EXPECT_THAT(c.WaitFor(3), ::testing::SizeIs(3));
  EXPECT_THAT(c.Texts(), ElementsAreArray(Numbered(1, 3)));
}

#ifndef _WIN32
// A pipe that takes the followed name, with a writer that holds it open and writes nothing,
// would hold a blocking read for ever: the follower ends and says why, and a stop never waits.
TEST_P(FollowTest, APipeThatTakesTheNameEndsTheFollower) {
  AppendTo(path, "line 1\n");
  auto t = Start(Following(poll()));
  Consumer c(*t, served());
  c.WaitFor(1);
  ASSERT_TRUE(os::Rename(path, path + ".1"));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int writer = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  AppendTo(path + ".1", "line 2\n");
  const bool ended = c.WaitEnded(std::chrono::seconds(15));
  ::close(writer);  // lets a follower stuck in a read go, so that the test itself ends
  ASSERT_TRUE(ended);
  EXPECT_THAT(c.Texts(), ElementsAreArray(Numbered(1, 2)));
  EXPECT_EQ(t->EndReason(), "Unable to open file " + path + ": not a regular file");
}
#endif

TEST_P(FollowTest, WithoutReOpenADeletedFileEndsTheFollower) {
  AppendTo(path, "line 1\n");
  Config conf = Following(poll());
  conf.ReOpen = false;
  auto t = Start(conf);
  Consumer c(*t, served());
  c.WaitFor(1);
  ASSERT_TRUE(os::Remove(path));
  EXPECT_TRUE(c.WaitEnded());
  EXPECT_TRUE(t->Stop());
}

TEST_P(FollowTest, TwoFollowersOfOnePathBothSeeEveryChange) {
  AppendTo(path, "");
  auto a = Start(Following(poll()));
  auto b = Start(Following(poll()));
  Consumer ca(*a, served()), cb(*b, served());
  for (int i = 1; i <= 3; ++i) {
    AppendTo(path, "line " + std::to_string(i) + "\n");
    ASSERT_THAT(ca.WaitFor(static_cast<size_t>(i)), ::testing::SizeIs(i));
    ASSERT_THAT(cb.WaitFor(static_cast<size_t>(i)), ::testing::SizeIs(i));
  }
  ASSERT_TRUE(a->Stop());
  AppendTo(path, "line 4\n");
  EXPECT_THAT(cb.WaitFor(4), ::testing::SizeIs(4));
}

// The file is replaced between the open and the first end of file: the follower holds the old
// one and must notice that the path now names another.
TEST_P(FollowTest, ReplacementBeforeTheFirstEndOfFileIsSeen) {
  AppendTo(path, "line 1\n");
  Config conf = Following(poll());
  auto t = Start(conf);
  ASSERT_TRUE(os::Rename(path, path + ".1"));
  AppendTo(path, "line 2\n");
  Consumer c(*t, served());
  EXPECT_THAT(c.WaitFor(2), ::testing::SizeIs(2));
  EXPECT_THAT(c.Texts(), ElementsAreArray(Numbered(1, 2)));
}

TEST_P(FollowTest, StopWhileWaitingForAMissingFile) {
  Config conf = Following(poll());
  conf.MustExist = false;
  auto t = Start(conf);
  Consumer c(*t, served());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(*t->Tell(), 0);
  EXPECT_TRUE(t->Stop());
  EXPECT_TRUE(c.WaitEnded());
}

TEST_P(FollowTest, WaitsForAMissingFileToAppear) {
  Config conf = Following(poll());
  conf.MustExist = false;
  auto t = Start(conf);
  Consumer c(*t, served());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  AppendTo(path, "line 1\n");
  EXPECT_THAT(c.WaitFor(1), ::testing::SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(Watchers, FollowTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Poll" : "Notify") +
                                  (std::get<1>(info.param) ? "Served" : "Pulled");
                         });

class TailTest : public FollowTest {};

TEST_F(TailTest, ReOpenWithoutFollowIsTheFollowersError) {
  Config c;
  c.ReOpen = true;
  base::Expected<std::unique_ptr<Tail>> t = TailFile(path, c);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "cannot set ReOpen without Follow.");
}

TEST_F(TailTest, MustExistFailsAtOnce) {
  Config c;
  c.MustExist = true;
  EXPECT_FALSE(TailFile(path, c));
}

TEST_F(TailTest, WithoutFollowReadsToTheEndIncludingAPartialLine) {
  AppendTo(path, "a\nb\nc");
  Config c;
  c.Logger = DiscardingLogger();
  auto t = Start(c);
  std::vector<std::string> got;
  while (std::optional<Line> l = t->Next()) got.push_back(l->Text);
  EXPECT_THAT(got, ElementsAreArray({"a", "b", "c"}));
  EXPECT_TRUE(t->Stop());
}

TEST_F(TailTest, LocationAppliesToTheFirstOpening) {
  AppendTo(path, "a\nb\n");
  Config c;
  c.Location = SeekInfo{0, 2};
  c.Follow = true;
  c.MustExist = true;
  c.Logger = DiscardingLogger();
  auto t = Start(c);
  Consumer con(*t);
  AppendTo(path, "c\n");
  EXPECT_THAT(con.WaitFor(1), ::testing::SizeIs(1));
  EXPECT_THAT(con.Texts(), ElementsAreArray({"c"}));
}

// Lines taken one at a time and then in batches come out once each, in order, with the
// offsets after them; a cut line's pieces are queued together, so a batch can start within them.
TEST_F(TailTest, NextAndNextBatchShareOneOrder) {
  AppendTo(path, "aaaa\nb\ncc\n");
  Config c;
  c.MaxLineSize = 2;
  c.Logger = DiscardingLogger();
  auto t = Start(c);
  std::optional<Line> first = t->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "aa");
  std::vector<Line> got;
  std::vector<std::pair<std::string, int64_t>> rest;
  while (t->NextBatch(got, 2)) {
    for (const Line& l : got) rest.emplace_back(l.Text, l.SeekInfo.Offset);
  }
  EXPECT_THAT(rest, ElementsAreArray(std::vector<std::pair<std::string, int64_t>>{
                        {"aa", 5}, {"b", 7}, {"cc", 10}}));
  EXPECT_TRUE(got.empty());
}

TEST_F(TailTest, LongLinesAreCutByMaxLineSize) {
  AppendTo(path, std::string(25, 'x') + "\n");
  Config c;
  c.MaxLineSize = 10;
  c.Logger = DiscardingLogger();
  auto t = Start(c);
  std::vector<Line> got;
  while (std::optional<Line> l = t->Next()) got.push_back(*l);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text.size(), 10u);
  EXPECT_EQ(got[2].Text.size(), 5u);
  EXPECT_EQ(got[2].Num, 3);
  EXPECT_EQ(got[0].Time, got[2].Time);
  EXPECT_EQ(got[0].SeekInfo.Offset, got[2].SeekInfo.Offset);
}

TEST_F(TailTest, RateLimitDeliversTheNoticeAndSkipsWhatCameMeanwhile) {
  AppendTo(path, "1\n2\n3\n4\n");
  Config c = Following(false);
  c.RateLimiter = std::make_shared<LeakyBucket>(LeakyBucket::New(2, std::chrono::hours(1)));
  auto t = Start(c);
  std::vector<Line> got;
  for (int i = 0; i < 4; ++i) got.push_back(*t->Next());
  EXPECT_EQ(got[2].Text, "3");
  EXPECT_EQ(got[3].Text, std::string(kRateLimitNotice));
  ASSERT_TRUE(got[3].Err);
  EXPECT_EQ(got[3].Num, 3);
  AppendTo(path, "5\n");  // during the cool-off: skipped
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    AppendTo(path, "6\n");
  });
  std::optional<Line> next = t->Next();
  later.join();
  ASSERT_TRUE(next);
  // The bucket is still full: the next line is delivered with another notice.
  EXPECT_EQ(next->Text, "6");
}

TEST_F(TailTest, StopAtEOFDeliversEveryCompleteLineToASlowConsumer) {
  AppendTo(path, "a\nb\nc\npartial");
  auto t = Start(Following(false));
  std::optional<Line> first = t->Next();
  ASSERT_TRUE(first);
  std::thread stopper([&] { EXPECT_TRUE(t->StopAtEOF().error().Is(ErrStopAtEOF)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> rest;
  while (std::optional<Line> l = t->Next()) rest.push_back(l->Text);
  stopper.join();
  EXPECT_THAT(rest, ElementsAreArray({"b", "c"}));
  EXPECT_TRUE(t->Stop().error().Is(ErrStopAtEOF));
}

TEST(RotatedNameTest, TellsRotatedFormsFromOtherFiles) {
  struct Case {
    const char* base;
    const char* name;
    bool rotated;
  };
  const Case cases[] = {
      {"app.log", "app.log.1", true},        {"app.log", "app.log-20261229", true},
      {"app.log", "app.log.2.gz", true},     {"app.log", "app-20261229.log", true},
      {"app.log", "app.1.log.gz", true},     {"0.log", "0.log.20261229-181500", true},
      {"app.log", "app.log", false},         {"app.log", "app_errors.log", false},
      {"app.log", "application.log", false}, {"app.log", "app.log.", false},
      {"app.log", "other.log.1", false},     {"messages", "messages-20261229", true},
      {"messages", "messages2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRotatedName(c.base, c.name), c.rotated) << c.base << " " << c.name;
  }
}

// A numbered rotation renames every file along while the folder is being listed: the listing
// still has each file once. The rotations come every 50 ms, far more often than any logger
// rotates, yet with room between them for a listing to settle even on a slow, loaded machine.
TEST(RotatedNameTest, AListingDuringAShiftHasEveryFileOnce) {
  const std::string dir = ScratchDir();
  const std::string path = dir + "/app.log";
  constexpr int kFiles = 100;
  for (int k = 1; k <= kFiles; ++k) AppendTo(path + "." + std::to_string(k), "x\n");
  std::atomic<bool> stop{false};
  std::thread shifter([&] {
    while (!stop.load()) {
      for (int k = kFiles; k >= 1; --k) {
        ASSERT_TRUE(os::Rename(path + "." + std::to_string(k), path + "." + std::to_string(k + 1)));
      }
      ASSERT_TRUE(os::Rename(path + "." + std::to_string(kFiles + 1), path + ".1"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int bad = 0;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint64_t> ids;
    for (const Sibling& s : ListSiblings(path)) ids.push_back(s.Info.Id.Index);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() != kFiles) ++bad;
  }
  stop.store(true);
  shifter.join();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(bad, 0);
}

// Keeps what a follower says.
class Notes final : public Logger {
 public:
  void Printf(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int Count(std::string_view part) {
    int n = 0;
    for (const std::string& l : Lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A rotated file that was compressed before the follower reached it cannot be read as text:
// the follower says so once, by name, and goes on with the files it can read.
TEST_F(TailTest, ARotatedFileCompressedBeforeItWasReachedIsNamedOnce) {
  AppendTo(path, "line 1\n");
  auto notes = std::make_shared<Notes>();
  Config conf = Following(false);
  conf.Logger = notes;
  auto t = Start(conf);
  ASSERT_EQ(t->Next()->Text, "line 1");
  os::File w = OpenAppend(path);
  Append(w, "line 2\n");
  ASSERT_TRUE(os::Rename(path, path + ".1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  w = OpenAppend(path);
  Append(w, "lost 1\n");
  ASSERT_TRUE(os::Rename(path + ".1", path + ".2"));
  ASSERT_TRUE(os::Rename(path, path + ".1"));
  // Compressed as a compressor does: a new file with the old one's time, the old one removed.
  const auto written = std::filesystem::last_write_time(path + ".1");
  AppendTo(path + ".1.gz", "\x1f\x8b not text");
  std::filesystem::last_write_time(path + ".1.gz", written);
  ASSERT_TRUE(os::Remove(path + ".1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AppendTo(path, "line 3\n");
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    std::optional<Line> l = t->Next();
    ASSERT_TRUE(l);
    got.push_back(l->Text);
  }
  EXPECT_THAT(got, ElementsAreArray(Numbered(2, 3)));
  EXPECT_EQ(notes->Count("app.log.1.gz was compressed before it was read"), 1)
      << ::testing::PrintToString(notes->Lines());
}

// A line without a line feed is held only up to kMaxLine: then that much is delivered as a line
// of its own, said once, and the rest follows; every offset is where the next piece begins.
TEST_F(TailTest, ALineLongerThanTheLimitIsDeliveredInPieces) {
  AppendTo(path, std::string(kMaxLine + 10, 'x') + "\nshort\n");
  auto notes = std::make_shared<Notes>();
  Config conf = Following(false);
  conf.Logger = notes;
  auto t = Start(conf);
  std::optional<Line> first = t->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text.size(), kMaxLine);
  EXPECT_EQ(first->SeekInfo.Offset, static_cast<int64_t>(kMaxLine));
  std::optional<Line> rest = t->Next();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Text, std::string(10, 'x'));
  EXPECT_EQ(rest->SeekInfo.Offset, static_cast<int64_t>(kMaxLine + 11));
  std::optional<Line> last = t->Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Text, "short");
  EXPECT_EQ(notes->Count("Line longer than 64 MiB"), 1);
}

// A line of exactly the limit is still one line.
TEST_F(TailTest, ALineOfExactlyTheLimitIsWhole) {
  AppendTo(path, std::string(kMaxLine, 'x') + "\nshort\n");
  auto t = Start(Following(false));
  std::optional<Line> first = t->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text.size(), kMaxLine);
  EXPECT_EQ(t->Next()->Text, "short");
}

// Why a follower ended is there to be told once it has.
TEST_F(TailTest, TheReasonItEndedIsKept) {
  AppendTo(path, "line 1\n");
  {
    Config conf = Following(false);
    conf.ReOpen = conf.Follow = false;
    auto t = Start(conf);
    while (t->Next()) {
    }
    EXPECT_EQ(t->EndReason(), "read to its end, not following");
  }
  {
    Config conf = Following(false);
    conf.ReOpen = false;
    auto t = Start(conf);
    EXPECT_EQ(t->EndReason(), "");
    ASSERT_TRUE(t->Next());
    ASSERT_TRUE(os::Remove(path));
    EXPECT_FALSE(t->Next());
    EXPECT_EQ(t->EndReason(), "file removed from disk");
  }
  {
    AppendTo(path, "line 1\n");
    auto t = Start(Following(false));
    ASSERT_TRUE(t->Next());
    ASSERT_TRUE(t->Stop());
    EXPECT_EQ(t->EndReason(), "stopped");
  }
  {
    auto t = Start(Following(false));
    std::thread stopper([&] { (void)t->StopAtEOF(); });
    while (t->Next()) {
    }
    stopper.join();
    EXPECT_EQ(t->EndReason(), "stopped at the end of the file");
  }
  {
    const std::string sub = dir + "/sub.log";
    std::filesystem::create_directory(sub);
    base::Expected<std::unique_ptr<Tail>> t = TailFile(sub, Following(false));
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_FALSE((*t)->Next());
    EXPECT_EQ((*t)->EndReason(), sub + " is not a regular file");
  }
}

TEST(LeakyBucketTest, LeaksWithTime) {
  base::FakeClock clock;
  LeakyBucket b = LeakyBucket::New(2, std::chrono::seconds(1), clock);
  EXPECT_TRUE(b.Pour(2));
  EXPECT_FALSE(b.Pour(1));
  EXPECT_EQ(b.Fill, 2);
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(b.Pour(1));
  EXPECT_DOUBLE_EQ(b.Fill, 1.5);
  EXPECT_EQ(b.TimeToDrain(), std::chrono::milliseconds(1500));
  LeakyBucket back = b.Serialise().DeSerialise();
  EXPECT_EQ(back.Fill, b.Fill);
  EXPECT_EQ(back.Size, 2);
}

}  // namespace
}  // namespace tail::testing

namespace tail::testing {
namespace {

// A directory watch and a follower in that directory share the system's watch of it; neither
// may take the other's events.
TEST(SystemWatcherTest, ADirectoryWatchBesideAFollower) {
  const std::string dir = ScratchDir();
  const std::string path = dir + "/app.log";
  AppendTo(path, "");
  std::mutex mu;
  std::vector<std::string> seen;
  base::Expected<std::unique_ptr<os::WatchRegistration>> reg =
      os::AddWatch(dir, os::WatchMode::kDirectory, [&](const os::WatchEvent& ev) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(os::Base(ev.Path));
      });
  ASSERT_TRUE(reg);
  Config c;
  c.Follow = true;
  c.MustExist = true;
  c.Logger = DiscardingLogger();
  auto t = TailFile(path, c);
  ASSERT_TRUE(t);
  Consumer con(**t);
  AppendTo(path, "one\n");
  ASSERT_THAT(con.WaitFor(1), ::testing::SizeIs(1));
  AppendTo(dir + "/other.log", "x\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  AppendTo(path, "two\n");
  EXPECT_THAT(con.WaitFor(2), ::testing::SizeIs(2));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(seen, ::testing::Contains("other.log"));
}

}  // namespace
}  // namespace tail::testing
