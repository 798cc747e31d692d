#include "host/crash_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/env.h"
#include "os/path.h"
#include "re_matcher.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using hosttest::MatchesRE;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// POSIX systems have permission bits and signals; Windows has neither.
const bool kPosix = os::PathSeparator() == '/';

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

class CrashFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("crash-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  // Windows keeps a directory whose crash log this process still holds open; it is a
  // temporary one, so that is no failure.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path log() const { return dir / "crash-0123456789abcdef.log"; }
  fs::path pendingFile() const { return dir / "crash-0123456789abcdef.pending"; }
  CrashSetup setup() { return SetupCrashReporting(dir.string(), "0123456789abcdef", "HEADER\n"); }

  fs::path dir;
};

TEST_F(CrashFiles, CrashOutputBecomesAReportThatIsDeletedOnDelivery) {
  CrashSetup first = setup();
  ASSERT_FALSE(first.Err) << first.Err->Text();
  EXPECT_FALSE(first.Report);
  EXPECT_EQ(slurp(log()), "HEADER\n--- crash output ---\n");
  if (kPosix) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(log()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  append(log(), "fatal: segmentation fault\n#0 somewhere\n");
  CrashSetup second = setup();
  ASSERT_FALSE(second.Err) << second.Err->Text();
  ASSERT_TRUE(second.Report);
  EXPECT_THAT(second.Report->Text,
              MatchesRE("HEADER\ncrashed: [0-9-]+T[0-9:]+Z\n\nfatal: segmentation fault\n#0 "
                        "somewhere\n"));
  EXPECT_EQ(slurp(log()), "HEADER\n--- crash output ---\n");  // a fresh log for this run

  // Not delivered: the next start finds the same report again.
  CrashSetup third = setup();
  ASSERT_TRUE(third.Report);
  EXPECT_EQ(third.Report->Text, second.Report->Text);

  third.Report->OnDelivered();
  EXPECT_FALSE(fs::exists(pendingFile()));
  EXPECT_FALSE(setup().Report);
}

TEST_F(CrashFiles, BlankOutputIsNoCrash) {
  ASSERT_FALSE(setup().Err);
  append(log(), " \n\t\n");
  fs::create_directories(dir);
  std::ofstream(pendingFile()) << "OLD\n--- crash output ---\n   \n";
  CrashSetup s = setup();
  EXPECT_FALSE(s.Err);
  EXPECT_FALSE(s.Report);
  EXPECT_FALSE(fs::exists(pendingFile()));
}

TEST_F(CrashFiles, ReadingSplitsAtTheFirstMarkerLine) {
  fs::create_directories(dir);
  const fs::path p = dir / "f";
  std::ofstream(p, std::ios::binary)
      << "a\nx--- crash output ---\nb\n--- crash output ---\nc\n--- crash output ---\n";
  auto file = ReadCrashFile(p.string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Header, "a\nx--- crash output ---\nb\n");
  EXPECT_EQ(file->Output, "c\n--- crash output ---\n");

  auto missing = ReadCrashFile((dir / "none").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Header, "");
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "no marker at all\n";
  EXPECT_FALSE(*HasCrashOutput(p.string()));
}

TEST_F(CrashFiles, LongOutputIsCutBeforeACharacter) {
  ASSERT_FALSE(setup().Err);
  std::string out;
  while (out.size() < 100000) out += "é€";  // two- and three-byte characters
  append(log(), out);
  CrashSetup s = setup();
  ASSERT_TRUE(s.Report);
  const std::string& text = s.Report->Text;
  EXPECT_LE(text.size(), kMaxCrashReport);
  EXPECT_GT(text.size(), kMaxCrashReport - 3);
  // The cut ends on a whole character: the tail is one of the two characters.
  const bool whole = text.ends_with("é") || text.ends_with("€");
  EXPECT_TRUE(whole);
}

TEST(CutUTF8, NeverSplitsACharacter) {
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  EXPECT_EQ(CutUTF8("abcdef", 3), "abc");
  EXPECT_EQ(CutUTF8("ab€", 4), "ab");  // € is three bytes: 2 + 3 > 4
  EXPECT_EQ(CutUTF8("ab€", 5), "ab€");
}

TEST(CrashReportArgs, AdapterTypeAndID) {
  struct Case {
    std::vector<std::string> args;
    std::string type;
  } cases[] = {
      {{"syslog", "conf.yaml"}, "syslog"},
      {{"-run:svc", "syslog", "conf.yaml"}, "syslog"},
      {{"sqs-files", "conf.yaml"}, ""},
      {{"Syslog", "conf.yaml"}, ""},
      {{"-debug"}, ""},
      {{}, ""},
      {{std::string(64, 'a')}, std::string(64, 'a')},
      {{std::string(65, 'a')}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CrashReportAdapterType(c.args), c.type);

  const std::string plain = CrashReportID({"syslog", "conf.yaml"});
  EXPECT_THAT(plain, MatchesRE("[0-9a-f]{16}"));
  EXPECT_EQ(plain, CrashReportID({"syslog", "conf.yaml"}));
  EXPECT_NE(plain, CrashReportID({"-run:svc", "syslog", "conf.yaml"}));
  // Argument boundaries count: "ab" is not "a", "b".
  EXPECT_NE(CrashReportID({"ab"}), CrashReportID({"a", "b"}));
}

TEST(CrashReportHeader, LinesInOrder) {
  const base::SysTime start{std::chrono::seconds(1767225600)};
  const std::string h = CrashReportHeader("stdin", start);
  EXPECT_THAT(h, StartsWith("vrx-adapter crash report\nversion: "));
  EXPECT_THAT(h, HasSubstr("\nruntime: "));
  EXPECT_THAT(h, HasSubstr("\nadapter: stdin\nstarted: 2026-01-01T00:00:00Z\n"));
  EXPECT_THAT(CrashReportHeader("", start), ::testing::Not(HasSubstr("adapter:")));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// A real failure on a worker thread leaves its report in the crash log; the next start makes
// it the pending report.
TEST_F(CrashFiles, RealCrashesOnAWorkerThreadAreReported) {
  // The helper is built beside this test.
  const std::string self = *os::ExecutablePath();
  const std::string child = os::Join({os::Dir(self), "crash_child" + os::Ext(self)});
  ASSERT_TRUE(fs::exists(child)) << child;
  // Under AddressSanitizer its own fault handler would answer first.
  ASSERT_TRUE(os::Setenv("ASAN_OPTIONS", "handle_segv=0"));
  struct Case {
    std::string how, want;
  } cases[] = {
      {"fault", kPosix ? "SIGSEGV" : "EXCEPTION_ACCESS_VIOLATION"},
      {"throw", "uncaught exception of type std::runtime_error: worker gave up"},
  };
  for (const auto& c : cases) {
    // A folder per case, kept when the test ends: this process holds its crash log open,
    // which on Windows keeps the folder from being removed.
    const fs::path d = fs::path(dir.string() + "-" + c.how);
    std::error_code ec;
    fs::remove_all(d, ec);
    const std::string cmd = child + " " + d.string() + " " + c.how;
    const int status = std::system(cmd.c_str());
    EXPECT_NE(status, 0) << c.how;
    const std::string crashLog = slurp(d / "crash-child.log");
    EXPECT_THAT(crashLog, StartsWith("HEADER\n--- crash output ---\nfatal error: ")) << c.how;
    EXPECT_THAT(crashLog, HasSubstr(c.want));
    EXPECT_THAT(crashLog, HasSubstr("stack trace of thread"));

    CrashSetup next = SetupCrashReporting(d.string(), "child", "HEADER\n");
    ASSERT_TRUE(next.Report) << c.how;
    EXPECT_THAT(next.Report->Text, HasSubstr(c.want));
    EXPECT_TRUE(fs::exists(d / "crash-child.pending"));
  }
}

}  // namespace
}  // namespace host
