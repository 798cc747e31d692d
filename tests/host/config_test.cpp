#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "fake_adapters.h"
#include "host/load.h"
#include "host/usage.h"
#include "os/env.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const fake::FakeConfig& fakeOf(const Configuration& c) {
  return *static_cast<const fake::FakeConfig*>(c.General.Member("fake")->Record());
}

class ConfigFile : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove(path); }
  base::Expected<std::vector<Configuration>> load(const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::testing::internal::CaptureStderr();
    auto r = ParseConfigsFromFile(path.string());
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  fs::path path = fs::temp_directory_path() /
                  ("host-config-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  std::string err;
};

TEST_F(ConfigFile, JSONStreamGivesOneConfigurationPerDocument) {
  auto r = load(R"({"fake": {"port": 514, "iface": "0.0.0.0"}, "healthcheck": 8080}
                  {"FAKE": {"Port": 515}, "cloud": {"oid": "o1"}})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(fakeOf((*r)[0]).Port, 514);
  EXPECT_EQ(fakeOf((*r)[0]).Iface, "0.0.0.0");
  EXPECT_EQ((*r)[0].General.Healthcheck, 8080);
  EXPECT_EQ(fakeOf((*r)[1]).Port, 515);  // JSON keys also match without regard to case
  EXPECT_EQ((*r)[1].Cloud.OID, "o1");
  EXPECT_FALSE((*r)[1].IsCloudManaged());
}

TEST_F(ConfigFile, YAMLDocumentsAndTheFallbackFromJSON) {
  auto r =
      load("fake:\n  port: 1\n---\nfake:\n  port: 2\n  tags: [a, b]\n---\nother:\n  path: /x\n");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(fakeOf((*r)[1]).Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(static_cast<const fake::OtherConfig*>((*r)[2].General.Member("other")->Record())->Path,
            "/x");

  // The JSON pass fails at its second document; YAML then reads the whole file alone.
  r = load("{\"fake\": {\"port\": 1}}\n---\nfake:\n  port: 2\n");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(fakeOf((*r)[1]).Port, 2);

  // YAML keys match exactly.
  r = load("FAKE:\n  port: 3\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(fakeOf((*r)[0]).Port, 0);
}

TEST_F(ConfigFile, EmptyFileHasNoConfigurations) {
  auto r = load("");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(err, "");
}

TEST_F(ConfigFile, FailuresNameTheProblem) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"fake": {"port": "abc"}})", "fake.port"},
      {"fake:\n  port: [1\n", "yaml="},
      {std::string(500000, '[') + std::string(500000, ']'), "json="},
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, "
       "*c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, "
       "*e]\n"
       "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n",
       "yaml="},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_THAT(r.error().Text(), StartsWith("decoding error: json=")) << c.text.substr(0, 40);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(r.error().Text(), EndsWith("\n"));
    EXPECT_THAT(err, StartsWith("Usage: ./adapter"));
    EXPECT_THAT(err, EndsWith(r.error().Text()));
  }
}

// A configuration file is bounded before anything decodes it: a device or a FIFO is not
// read at all (a FIFO would block the open), a file beyond the cap is refused as it is read,
// and deep nesting gets the reader's own message rather than exhausting memory.
TEST_F(ConfigFile, OnlyRegularFilesOfBoundedSize) {
  struct Case {
    std::string path, want;
  };
  std::vector<Case> cases = {
      {fs::temp_directory_path().string(),
       "os.Open(): " + fs::temp_directory_path().string() + ": not a regular file\n"}};
  const fs::path fifo = path.string() + ".fifo";
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"/dev/zero", "os.Open(): /dev/zero: not a regular file\n"});
  cases.push_back({fifo.string(), "os.Open(): " + fifo.string() + ": not a regular file\n"});
#endif
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = ParseConfigsFromFile(c.path);
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_THAT(err, StartsWith("Usage: "));
  }
  fs::remove(fifo);

  auto big = load(std::string(kMaxConfigFileSize + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "io.ReadAll(): " + path.string() +
                                    ": larger than 4 MiB, the limit for a configuration file\n");
  // Exactly at the cap is read (and, being blank, holds no configuration).
  auto atCap = load(std::string(kMaxConfigFileSize, ' '));
  ASSERT_TRUE(atCap) << atCap.error().Text();
  EXPECT_TRUE(atCap->empty());

  auto deep = load(std::string(kMaxConfigFileSize, '['));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().Text(), HasSubstr("yaml=yaml: line 1: nesting deeper than 256"));
}

TEST_F(ConfigFile, MissingFile) {
  ::testing::internal::CaptureStderr();
  auto r = ParseConfigsFromFile("/nonexistent/conf.yaml");
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("os.Open(): open /nonexistent/conf.yaml: "));
  EXPECT_THAT(err, StartsWith("Usage: "));
}

struct Quiet {
  Quiet() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  ~Quiet() { Done(); }
  void Done() {
    if (done) return;
    done = true;
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
  }
  bool done = false;
  std::string out, err;
};

TEST(ParseConfigs, ParametersThenTheEnvironment) {
  ASSERT_TRUE(os::Setenv("iface", "10.0.0.1"));
  ASSERT_TRUE(os::Setenv("TAGS", "ignored-for-a-list"));
  Quiet q;
  auto r = ParseConfigs({"fake", "port=514", "iface=0.0.0.0", "client_options.identity.oid=0123",
                         "credentials[1].name=bob", "no-equals-sign"});
  q.Done();
  (void)os::Unsetenv("iface");
  (void)os::Unsetenv("TAGS");
  ASSERT_FALSE(r) << "a text for a list field is refused";
  EXPECT_THAT(r.error().Text(), StartsWith("ParseCLI(): "));
  EXPECT_THAT(q.err, StartsWith("Usage: "));

  ASSERT_TRUE(os::Setenv("iface", "10.0.0.1"));
  Quiet q2;
  r = ParseConfigs({"fake", "port=514", "iface=0.0.0.0", "client_options.identity.oid=0123",
                    "credentials[1].name=bob", "no-equals-sign"});
  q2.Done();
  (void)os::Unsetenv("iface");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AdapterType, "fake");
  ASSERT_EQ(r->Configs.size(), 1u);
  const fake::FakeConfig& f = fakeOf(r->Configs[0]);
  EXPECT_EQ(f.Port, 514);
  EXPECT_EQ(f.Iface, "10.0.0.1");  // the environment wins
  EXPECT_EQ(f.ClientOptions.Identity.Oid, "0123");
  ASSERT_EQ(f.Credentials.size(), 2u);
  EXPECT_EQ(f.Credentials[1].Name, "bob");
}

// An upper-case environment name is typed without its field, so a number-like value meets a
// text field as a number; the error names the field and never carries the value.
TEST(ParseConfigs, AWronglyTypedEnvironmentValueIsNotPrinted) {
  ASSERT_TRUE(os::Setenv("IFACE", "98765432"));
  Quiet q;
  auto r = ParseConfigs({"fake", "port=514", "client_options.identity.oid=x"});
  q.Done();
  (void)os::Unsetenv("IFACE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ParseCLI(): json: iface: expected string, got number\n");
  EXPECT_THAT(q.err + q.out, Not(HasSubstr("98765432")));
}

TEST(ParseConfigs, ModeByArgumentCount) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "not enough arguments"},
      {{"fake"}, "not enough arguments"},
      {{"fake", "port=514"}, "os.Open(): open port=514: "},
      {{"fake", "port=abc", "iface=x"}, "ParseCLI(): "},
  };
  for (const auto& c : cases) {
    Quiet q;
    auto r = ParseConfigs(c.args);
    q.Done();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith(c.err));
  }
  Quiet q;
  auto unknown = ParseConfigs({"Fake", "port=abc", "iface=x"});
  ASSERT_TRUE(unknown);  // no member to fill: starting it names the type
  EXPECT_EQ(unknown->Configs.size(), 1u);
}

TEST(Configuration, CopiesShareNothing) {
  Configuration a;
  auto* member = static_cast<fake::FakeConfig*>(a.General.Member("fake")->Record());
  member->Port = 1;
  Configuration b = a;
  static_cast<fake::FakeConfig*>(b.General.Member("fake")->Record())->Port = 2;
  EXPECT_EQ(fakeOf(a).Port, 1);
  EXPECT_EQ(fakeOf(b).Port, 2);
  EXPECT_EQ(a.General.Member("Fake"), nullptr);
}

TEST(Usage, ListsEveryKeyUnderItsHeading) {
  ::testing::internal::CaptureStderr();
  PrintUsage();
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string rule = "----------------------------------";
  EXPECT_THAT(out, StartsWith("Usage: ./adapter adapter_type [config_file.yaml | <param>...]\n"
                              "       ./adapter --version\nAvailable configs:\n\n\nFor \n" +
                              rule + "\nhealthcheck\nfake.client_options.identity.oid\n"));
  EXPECT_THAT(out, HasSubstr("\nfake.client_options.proxy.password\n"));
  EXPECT_THAT(out, HasSubstr("\nfake.credentials\nfake.headers\nfake.tags\nother.client_options."));
  EXPECT_THAT(out, Not(HasSubstr("liveness_timeout")));
  EXPECT_THAT(out, Not(HasSubstr("reconnect_timeout")));
  EXPECT_THAT(out, EndsWith("\nFor sensor_type\n" + rule + "\n\n\nFor cloud\n" + rule +
                            "\noid\nconf_guid\nshow_config\n"));
}

TEST(PrintConfig, MasksEverySecret) {
  fake::FakeConfig c;
  c.ClientOptions.Identity.Oid = "org-1";
  c.ClientOptions.Identity.InstallationKey = "ik-secret-value";
  c.ClientOptions.Proxy.Password = "proxy-secret-value";
  c.ClientOptions.Proxy.URL = "http://bob:url-secret-value@127.0.0.1:3128/p@th";
  c.ClientOptions.DestURL = "wss://localhost:9/vrx?user=a@b";
  c.Credentials = {{"alice", "pass-secret-value"}, {"bob", ""}};
  c.Headers = {{"X-Auth", "header-secret-value"}};
  c.Port = 514;
  ::testing::internal::CaptureStdout();
  PrintConfig("fake", base::TypeOf<fake::FakeConfig>(), &c);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string rule = "----------------------------------";
  EXPECT_THAT(out, StartsWith("Configs in use (fake):\n" + rule + "\n"));
  EXPECT_THAT(out, EndsWith("\n" + rule + "\n\n"));
  EXPECT_THAT(out, Not(HasSubstr("secret-value")));
  EXPECT_THAT(out, HasSubstr("org-1"));
  EXPECT_THAT(out, HasSubstr("alice"));
  EXPECT_THAT(out, HasSubstr("X-Auth"));
  EXPECT_THAT(out, HasSubstr(std::string(base::kMask)));
  EXPECT_THAT(out, HasSubstr("514"));
  // A login inside a URL is hidden, the rest of the URL kept; an @ outside the authority is no
  // login.
  EXPECT_THAT(out, HasSubstr("http://" + std::string(base::kMask) + "@127.0.0.1:3128/p@th"));
  EXPECT_THAT(out, HasSubstr("wss://localhost:9/vrx?user=a@b"));
}

}  // namespace
}  // namespace host
