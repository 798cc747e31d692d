#include "support/credguard/credguard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "os/env.h"

namespace credguard {
namespace {

constexpr std::string_view kKey =
    "-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBg\\n-----END PRIVATE KEY-----\\n";

std::string serviceAccount(std::string_view extra = "") {
  return std::string(R"({"type":"service_account","project_id":"p","private_key":")") +
         std::string(kKey) + "\"" + std::string(extra) + "}";
}

class StrictMode : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(os::Setenv("VRX_ADAPTER_STRICT_GOOGLE_CREDENTIALS", "1")); }
  void TearDown() override { (void)os::Unsetenv("VRX_ADAPTER_STRICT_GOOGLE_CREDENTIALS"); }
};

std::string refusal(std::string_view json) {
  auto ok = Validate(json);
  if (ok) return "accepted";
  EXPECT_TRUE(ok.error().Is(ErrCredentialRefused)) << ok.error().Text();
  const std::string prefix = std::string(ErrCredentialRefused.text) + ": ";
  const std::string& text = ok.error().Text();
  return text.starts_with(prefix) ? text.substr(prefix.size()) : "unprefixed: " + text;
}

TEST(CredentialOption, PassesTextOnUncheckedByDefault) {
  for (const char* value : {"", "true", "yes", "1 "}) {
    ASSERT_TRUE(os::Setenv("VRX_ADAPTER_STRICT_GOOGLE_CREDENTIALS", value));
    auto json = CredentialOption("{not json at all");
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->From, ClientOption::Source::kJSON);
    EXPECT_EQ(json->Value, "{not json at all");
    EXPECT_FALSE(json->ServiceAccountOnly);
    // Indented JSON is still JSON, never a path that an error message would quote.
    auto indented = CredentialOption("\n  {\"type\":\"x\"}");
    ASSERT_TRUE(indented.has_value());
    EXPECT_EQ(indented->From, ClientOption::Source::kJSON);
    auto file = CredentialOption("/etc/creds.json");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->From, ClientOption::Source::kFile);
    EXPECT_EQ(file->Value, "/etc/creds.json");
  }
  (void)os::Unsetenv("VRX_ADAPTER_STRICT_GOOGLE_CREDENTIALS");
}

TEST_F(StrictMode, AcceptsAServiceAccountKeyPinned) {
  auto opt = CredentialOption(
      " \t" +
      serviceAccount(
          R"(,"token_uri":"https://oauth2.googleapis.com/token","credential_source":null)"));
  ASSERT_TRUE(opt.has_value()) << opt.error().Text();
  EXPECT_EQ(opt->From, ClientOption::Source::kJSON);
  EXPECT_TRUE(opt->ServiceAccountOnly);
}

TEST_F(StrictMode, RefusesWithReasons) {
  std::string deep(70, '[');
  deep += std::string(70, ']');
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", "empty document"},
      {std::string(kMaxDocument + 1, ' '), "document too large"},
      {"{} {}", "trailing data after the document"},
      {deep, "nested too deep"},
      {"{\"type\":\"service_account\",", "not valid JSON"},
      {"{\"a\":01}", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"type":5})", "not a JSON object"},
      {R"({"type":"service_account","x":{"Type":1,"tYPE":2}})", "duplicate key \"tYPE\""},
      {R"({"type":"service_account","TYPE":"service_account"})", "duplicate key \"TYPE\""},
      // The Kelvin sign folds with k, the escape reads as the letter it spells.
      {"{\"k\":1,\"\\u212a\":2}", "duplicate key \"\xE2\x84\xAA\""},
      {R"({"t\u0079pe":1,"type":2})", "duplicate key \"type\""},
      {serviceAccount(R"(,"web":{"client_id":"c"})"),
       "a credential must not carry a web/installed OAuth config"},
      {serviceAccount(R"(,"Installed":{})"),
       "a credential must not carry a web/installed OAuth config"},
      {serviceAccount(R"(,"credential_source":{"file":"/x"})"),
       "a service_account key must not carry credential_source"},
      {R"({"type":"authorized_user","refresh_token":"r"})",
       "type \"authorized_user\" is not accepted (only service_account)"},
      {R"({"type":"external_account"})",
       "type \"external_account\" is not accepted (only service_account)"},
      {R"({"project_id":"p"})", "no credential type"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.json), c.want) << c.json.substr(0, 80);
}

TEST_F(StrictMode, TokenEndpointMustBeGoogles) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"https://oauth2.googleapis.com/token", "accepted"},
      {"https://oauth2.googleapis.com:443/token", "accepted"},
      {"https://oauth2.googleapis.com./token", "accepted"},
      {"HTTPS://OAUTH2.GOOGLEAPIS.COM/token", "accepted"},
      {"https://sts.googleapis.com/v1/token", "accepted"},
      {"https://oauth2.googleapis.com:8443/token",
       "token_uri host \"oauth2.googleapis.com:8443\" is not a Google endpoint"},
      {"https://oauth2.googleapis.com.evil.example/token",
       "token_uri host \"oauth2.googleapis.com.evil.example\" is not a Google endpoint"},
      {"http://oauth2.googleapis.com/token", "token_uri must be an https Google endpoint"},
      {"https://u:p@oauth2.googleapis.com/token", "token_uri must be an https Google endpoint"},
      {"oauth2.googleapis.com/token", "token_uri must be an https Google endpoint"},
      {"https:oauth2.googleapis.com", "token_uri must be an https Google endpoint"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(serviceAccount(",\"token_uri\":\"" + c.uri + "\"")), c.want) << c.uri;
  }
  EXPECT_EQ(refusal(serviceAccount()), "accepted");
}

TEST_F(StrictMode, FilesAreBoundedAndErrorsNeverQuoteInlineKeys) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("credguard-" + std::to_string(base::FastRandom()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "good.json").string();
  const std::string big = (dir / "big.json").string();
  std::ofstream(good) << serviceAccount();
  std::ofstream(big) << serviceAccount(",\"pad\":\"" + std::string(kMaxDocument, 'x') + "\"");

  auto ok = CredentialOption(good);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->From, ClientOption::Source::kJSON);
  EXPECT_TRUE(ok->ServiceAccountOnly);

  auto large = CredentialOption(big);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().Text(), "credguard: credential refused: document too large");

  auto missing = CredentialOption((dir / "missing.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().Text().find("missing.json"), std::string::npos)
      << missing.error().Text();
  // A key pasted in a form other than JSON is taken for a path, and must not come back.
  const std::string pasted = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  auto notJSON = CredentialOption(pasted);
  ASSERT_FALSE(notJSON.has_value());
  // The system's own words for a missing file differ between systems; the kind does not.
  EXPECT_EQ(notJSON.error().Text().rfind("open credentials file: ", 0), 0u)
      << notJSON.error().Text();
  EXPECT_TRUE(notJSON.error().Is(base::ErrorKind::kNotFound)) << notJSON.error().Text();
  EXPECT_EQ(notJSON.error().Text().find(pasted), std::string::npos) << notJSON.error().Text();

  auto broken = CredentialOption("\n" + serviceAccount(",\"web\":1,"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text().find("PRIVATE KEY"), std::string::npos) << broken.error().Text();
  std::filesystem::remove_all(dir);
}

TEST(Validate, SurvivesHostileNesting) {
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    std::string doc;
    for (int i = 0; i < 50000; ++i) doc += open;
    EXPECT_EQ(refusal(doc), "nested too deep");
  }
  // The object is at depth 0, so the innermost value of n brackets is at depth n + 1.
  auto nested = [](size_t brackets) {
    return "{\"type\":\"service_account\",\"x\":" + std::string(brackets, '[') + "1" +
           std::string(brackets, ']') + "}";
  };
  EXPECT_EQ(refusal(nested(kMaxDepth - 1)), "accepted");
  EXPECT_EQ(refusal(nested(kMaxDepth)), "nested too deep");
}

TEST(FoldKey, FoldsCaseClasses) {
  EXPECT_EQ(FoldKey("type"), FoldKey("TYPE"));
  EXPECT_EQ(FoldKey("Type"), FoldKey("tYpE"));
  EXPECT_EQ(FoldKey("s"), FoldKey("\xC5\xBF"));  // long s
  EXPECT_NE(FoldKey("type"), FoldKey("typo"));
}

}  // namespace
}  // namespace credguard
