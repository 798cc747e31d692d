/*
 * Runs Main with whole command lines in child processes and compares the exit code and standard
 * error, then queries the health check server directly. The fake adapters print a line when
 * closed, so the order of the text shows the order of events.
 */
#include "host/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/healthchecks.h"
#include "net/http_client.h"
#include "os/env.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;

// Main ends the process (or returns its exit code), so each run happens in a child.
[[noreturn]] void run(const std::vector<std::string>& args) { std::exit(Main(args)); }

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(os::Setenv("VRX_NO_CRASH_REPORT", "1"));
  }
  void TearDown() override { fs::remove(path); }
  std::string file(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before its path is used.
    std::ofstream(path, std::ios::trunc) << text;
    return path.string();
  }
  fs::path path =
      fs::temp_directory_path() /
      ("host-tool-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
};

TEST_F(ToolTest, AdapterThatStopsByItselfEndsTheProcessInOrder) {
  // The anchors cover the whole of standard error, so closing the adapter twice would fail.
  EXPECT_EXIT(run({"fake", "port=7", "stop=true"}), ExitedWithCode(0), "^fake 7 closed\n$");
}

TEST_F(ToolTest, FailedStartClosesWhatAlreadyRuns) {
  const std::string conf = file(R"({"fake": {"port": 1}} {"fake": {"port": 2, "fail": true}})");
  // The message appears twice: RunAdapter prints it, then Main repeats it with its own prefix. The
  // text already ends in a newline, hence the empty line.
  EXPECT_EXIT(run({"fake", conf}), ExitedWithCode(1),
              "^error instantiating client: port in use\nerror running adapter: error "
              "instantiating client: port in use\n\nfake 1 closed\n$");
}

TEST_F(ToolTest, HealthPortInUseFailsTheStart) {
  // The child runs this test from its start, so it occupies a port of its own and writes that
  // number into the file.
  auto taken = StartHealthChecks(0);
  ASSERT_TRUE(taken) << taken.error().Text();
  const std::string conf =
      file(R"({"fake": {"port": 3}, "healthcheck": )" + std::to_string((*taken)->Port()) + "}");
  EXPECT_EXIT(run({"fake", conf}), ExitedWithCode(1),
              "error starting healthchecks: .*\nfake 3 closed\n$");
}

TEST_F(ToolTest, LoadingFailuresAndServiceActions) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"fake"}, "\nerror: not enough arguments\n$"},
      {{"fake", "/nonexistent.yaml"}, "\nerror: os.Open\\(\\): open /nonexistent.yaml: .*\n\n$"},
      {{"fake", file("")}, "^no configs to run\n$"},
      // Fails on every system: unsupported here, or no such service on Windows.
      {{"-remove:hv-test-no-such-service"}, "^service: "},
      {{"-status"}, "^service: usage: "},
  };
  for (const auto& c : cases) EXPECT_EXIT(run(c.args), ExitedWithCode(1), c.err);
}

TEST(HealthChecks, AnswersEveryPathWithTheSameBody) {
  auto server = StartHealthChecks(0);
  ASSERT_TRUE(server) << server.error().Text();
  // Without a proxy the requests go straight to the loopback address.
  net::HTTPClient client({.Proxy = net::ProxyMode::kOff});
  for (const char* target : {"/", "/healthz?x=1", "/"}) {
    net::HTTPRequest req;
    // For "/" index 1 is the terminating null, still within the string; only "/healthz?x=1" is
    // sent as POST.
    req.Method = target[1] == 'h' ? "POST" : "GET";
    req.URL = "http://127.0.0.1:" + std::to_string((*server)->Port()) + target;
    auto r = client.Do(base::Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->Body, R"({"status":"ok"})");
  }
}

}  // namespace
}  // namespace host
