/*
 * Checks how client options are validated and where a client's credentials come from. Options go
 * to NewClient, which uses a given identity directly and otherwise turns to the environment, then
 * a named file, then the file in the home directory. The results are read back through
 * ClientTestPeer or from the error text. The fixture points the home directory at a temporary one
 * and clears the related variables first, so a developer's own settings don't leak in.
 */
#include "lib/halvora/client_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/halvora/client.h"
#include "lib/halvora/client_test_peer.h"
#include "lib/halvora/errors.h"
#include "lib/halvora/scoped_env.h"

namespace halvora {
namespace {

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
constexpr const char* kKey = "1b4ae5b0-6a2f-4d9b-8f3c-0d9a2c1e5f77";

// The length selects the form: 36 with hyphens, 32 bare, 38 with braces, 45 with the urn prefix.
// So "abc" fails on its length, while the text in round brackets has an accepted length of 38 and
// fails on its format. Empty text is valid and means unset.
TEST(ValidateUUID, AcceptsTheUsualFormsAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::string error;  // empty when valid
  };
  const Case cases[] = {
      {"", ""},
      {kOID, ""},
      {"7E41E07B-C44C-43A3-B78D-41F34204789D", ""},
      {"7e41e07bc44c43a3b78d41f34204789d", ""},
      {std::string("{") + kOID + "}", ""},
      {std::string("URN:uuid:") + kOID, ""},
      {"abc", "invalid UUID length: 3"},
      {std::string("urn:uuix:") + kOID, "invalid urn prefix: \"urn:uuix:\""},
      {"7e41e07b-c44c-43a3-b78d-41f34204789g", "invalid UUID format"},
      {"7e41e07b+c44c-43a3-b78d-41f34204789d", "invalid UUID format"},
      {"7e41e07bc44c43a3b78d41f34204789z", "invalid UUID format"},
      {std::string("(") + kOID + ")", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    auto r = validateUUID(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(ValidateOptions, NestsTheParserMessage) {
  ClientOptions o;
  o.OID = "nope";
  auto r = o.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid client options: invalid OID: invalid UUID length: 4");
  // The typed error must still be reachable, not just its text.
  ASSERT_NE(r.error().As<InvalidClientOptionsError>(), nullptr);
  // A valid OID is needed here so that validation gets as far as the API key.
  o.OID = kOID;
  o.APIKey = "x";
  EXPECT_EQ(o.validate().error().Text(),
            "invalid client options: invalid APIKey: invalid UUID length: 1");
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so two tests of this fixture don't share a directory.
    home_ = std::filesystem::temp_directory_path() /
            ("halvora-home-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    // The home directory by either system's variable.
    env_.Set("HOME", home_.string())
        .Set("USERPROFILE", home_.string())
        .Set("HV_OID", std::nullopt)
        .Set("HV_UID", std::nullopt)
        .Set("HV_API_KEY", std::nullopt)
        .Set("HV_CURRENT_ENV", std::nullopt)
        .Set("HV_CREDS_FILE", std::nullopt);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  void writeFile(const std::filesystem::path& p, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // loader can read the file at once.
    std::ofstream(p) << text;
  }

  // The prod entry has no api_key on purpose, and "other" is an unknown key that loading must
  // tolerate.
  static std::string credentials() {
    return std::string("oid: ") + kOID + "\nuid: default-user\napi_key: " + kKey +
           "\nother: ignored\nenv:\n  prod:\n    oid: " + kOID + "\n    uid: prod-user\n";
  }

  std::filesystem::path home_;
  testing::ScopedEnv env_;
};

TEST_F(CredentialsTest, OptionsWithAnIdentityNeedNoLoader) {
  // Both values would make loading fail if they were consulted: one isn't a UUID, the other names
  // a file that doesn't exist.
  env_.Set("HV_OID", "not-used").Set("HV_CREDS_FILE", (home_ / "missing").string());
  ClientOptions o;
  o.OID = kOID;
  auto c = NewClient(o, nullptr);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->OID(), kOID);

  ClientOptions u;
  // A UID alone counts as an identity, and unlike an OID it needn't be a UUID.
  u.UID = "just-a-user";
  ASSERT_TRUE(NewClient(u, nullptr));
}

TEST_F(CredentialsTest, EnvironmentKeepsTheCallersOtherOptions) {
  env_.Set("HV_OID", kOID).Set("HV_API_KEY", kKey);
  ClientOptions o;
  // A token without OID or UID isn't an identity, so the environment is still read; its values are
  // then added to these options.
  o.JWT = "tok";
  o.Permissions = std::vector<std::string>{"a"};
  o.URL = "http://127.0.0.1:1/";
  auto c = NewClient(o, nullptr);
  ASSERT_TRUE(c) << c.error().Text();
  const ClientOptions& taken = ClientTestPeer::Options(**c);
  EXPECT_EQ(taken.OID, kOID);
  EXPECT_EQ(taken.APIKey, kKey);
  EXPECT_EQ(taken.JWT, "tok");
  ASSERT_TRUE(taken.Permissions);
  EXPECT_EQ(ClientTestPeer::BaseURL(**c), "http://127.0.0.1:1/");
}

TEST_F(CredentialsTest, AnInvalidOIDIsKeptByTheEnvironmentLoaderAndRefused) {
  // A valid value is on offer here, yet the error reports length 3, that of "bad": the caller's
  // OID isn't silently replaced.
  env_.Set("HV_OID", kOID);
  ClientOptions o;
  o.OID = "bad";
  auto c = NewClient(o, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "invalid client options: invalid OID: invalid UUID length: 3");
}

TEST_F(CredentialsTest, HomeFileGivesOnlyItsCredentials) {
  writeFile(home_ / ".halvora", credentials());
  ClientOptions o;
  // These three are set to show that they are lost: the file's options replace the caller's,
  // whereas the environment adds to them.
  o.JWTExpiryTime = std::chrono::hours(1);
  o.Permissions = std::vector<std::string>{"a"};
  o.URL = "http://127.0.0.1:1/";
  auto c = NewClient(o, nullptr);
  ASSERT_TRUE(c) << c.error().Text();
  const ClientOptions& taken = ClientTestPeer::Options(**c);
  EXPECT_EQ(taken.UID, "default-user");
  EXPECT_EQ(taken.APIKey, kKey);
  EXPECT_EQ(taken.JWTExpiryTime.count(), 0);
  EXPECT_FALSE(taken.Permissions);
  EXPECT_EQ(ClientTestPeer::BaseURL(**c), DefaultAPIURL());

  env_.Set("HV_CURRENT_ENV", "prod");
  auto prod = NewClient(ClientOptions{}, nullptr);
  ASSERT_TRUE(prod) << prod.error().Text();
  EXPECT_EQ(ClientTestPeer::Options(**prod).UID, "prod-user");
  // The key at the top level isn't inherited by a named environment, so prod ends up with none.
  EXPECT_EQ(ClientTestPeer::Options(**prod).APIKey, "");
}

TEST_F(CredentialsTest, NamedFileAndItsFailures) {
  writeFile(home_ / "creds.yaml", credentials());
  env_.Set("HV_CREDS_FILE", (home_ / "creds.yaml").string());
  ClientOptions staging;
  staging.Environment = "staging";
  auto c = NewClient(staging, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "invalid client options: environment staging not found");

  // The named file is tried before the home file.
  writeFile(home_ / ".halvora", "uid: from-home\n");
  auto named = NewClient(ClientOptions{}, nullptr);
  ASSERT_TRUE(named) << named.error().Text();
  // The home file would have given "from-home".
  EXPECT_EQ(ClientTestPeer::Options(**named).UID, "default-user");
}

TEST_F(CredentialsTest, NothingToFindFails) {
  auto missing = NewClient(ClientOptions{}, nullptr);
  ASSERT_FALSE(missing);  // the home file does not exist
  // A file that can't be found is reported as a different kind of error from hvError, which stands
  // for missing requirements.
  EXPECT_EQ(missing.error().As<hvError>(), nullptr);

  // The file now exists and parses but holds no identity, so the search ends with the missing
  // requirements error.
  writeFile(home_ / ".halvora", "env: {}\n");
  auto empty = NewClient(ClientOptions{}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "halvora client: CLIENT_MISSING_REQUIREMENTS");

  auto noLoaders = NewClientFromLoader(ClientOptions{}, nullptr, {});
  ASSERT_FALSE(noLoaders);
  ASSERT_NE(noLoaders.error().As<hvError>(), nullptr);

  // The bracket is left open, so this is a parse failure and not an empty result.
  writeFile(home_ / ".halvora", "oid: [1, 2\n");
  EXPECT_FALSE(NewClient(ClientOptions{}, nullptr));
}

TEST(ConfigFile, DefaultIsTheTopLevelEvenWhenEnvNamesDefault) {
  ClientOptions o;
  ASSERT_TRUE(o.FromConfigString("uid: top\nenv:\n  default:\n    uid: inner\n", "default"));
  EXPECT_EQ(o.UID, "top");
  // Set so that the next load has something to overwrite: entry "e" has no oid, and the old value
  // must not survive beside the new UID.
  o.OID = "kept?";
  ASSERT_TRUE(o.FromConfigString("env:\n  e:\n    uid: e-user\n", "e"));
  EXPECT_EQ(o.UID, "e-user");
  EXPECT_EQ(o.OID, "") << "empty values overwrite too";
}

}  // namespace
}  // namespace halvora
