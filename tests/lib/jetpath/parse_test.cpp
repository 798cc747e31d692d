// Parsing, conversions, iteration, string decoding and encoding, and validation.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "base/json_suite.h"
#include "lib/jetpath/internal.h"
#include "lib/jetpath/jetpath.h"

namespace jetpath {
namespace {

TEST(Parse, KindRawAndIndex) {
  struct Case {
    std::string_view text;
    Type type;
    std::string_view raw;
    int64_t index;
  };
  const Case cases[] = {
      {"", Type::Null, "", 0},
      {" \t\n", Type::Null, "", 0},
      {"}", Type::Null, "", 0},
      {"   42", Type::Number, "42", 3},
      {"null", Type::Null, "null", 0},
      {"nan", Type::Number, "nan", 0},
      {"n", Type::Null, "n", 0},
      {"tru", Type::True, "tru", 0},
      {"false,", Type::False, "false", 0},
      {"\"a\\\"b\" tail", Type::String, "\"a\\\"b\"", 0},
      {"\"open", Type::String, "\"open", 0},
      {"\"a\\\\\" tail", Type::String, "\"a\\\\\"", 0},
      {"\"\\\"\\\\\\\"\" x", Type::String, "\"\\\"\\\\\\\"\"", 0},
      {"\"ends\\", Type::String, "\"ends\\", 0},
      {"{\"a\":1} [2]", Type::JSON, "{\"a\":1} [2]", 0},
      {"-Infinity", Type::Number, "-Infinity", 0},
  };
  for (const Case& c : cases) {
    const Result r = Parse(c.text);
    EXPECT_EQ(r.Type, c.type) << c.text;
    EXPECT_EQ(r.Raw, c.raw) << c.text;
    EXPECT_EQ(r.Index, c.index) << c.text;
  }
  EXPECT_FALSE(Parse("").Exists());
  EXPECT_TRUE(Parse("null").Exists());
  EXPECT_EQ(Parse("null").String(), "");
  EXPECT_EQ(Parse("\"a\\\"b\"").Str, "a\"b");
  EXPECT_EQ(Parse("\"open").Str, "open");
  EXPECT_TRUE(std::isinf(Parse("-Infinity").Num));
}

// A string of backslashes before a distant quote, as a hostile page may hold: the value after
// it is found.
TEST(Parse, LongRunOfEscapesBeforeTheQuote) {
  const std::string run(1 << 20, '\\');
  const std::string text = "{\"a\":\"" + run + "\",\"b\":7,\"c\":\"" + run + "\\\"\"}";
  EXPECT_EQ(GetBytes(text, "b").Int(), 7);
  EXPECT_EQ(GetBytes(text, "c").Str.size(), run.size() / 2 + 1);
  EXPECT_TRUE(Valid(text));
}

TEST(Result, StringOfNumbers) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"007", "007"},    {"1.0", "1"},       {"12e2", "1200"},
      {"1.50", "1.5"},   {"-", "-"},         {"1e21", "1000000000000000000000"},
      {"nan", "NaN"},    {"inf", "+Inf"},    {"-inf", "-Inf"},
      {"1e400", "+Inf"}, {"-1e400", "-Inf"}, {"1e-400", "0"},
      {"+5", "5"},       {"12abc", "0"},     {"0.1", "0.1"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(Parse(raw).String(), want) << raw;
}

TEST(Result, NumbersIgnoreTheLocale) {
  // A locale whose decimal separator is a comma must not change how numbers read or print.
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  EXPECT_EQ(Parse("2.5").Num, 2.5);
  EXPECT_EQ(Parse("2.5").String(), "2.5");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(Result, BoolAndInt) {
  const auto str = [](std::string_view s) {
    Result r;
    r.Type = Type::String;
    r.Str = s;
    return r;
  };
  EXPECT_TRUE(str("TRUE").Bool());
  EXPECT_TRUE(str("t").Bool());
  EXPECT_TRUE(str("1").Bool());
  EXPECT_FALSE(str("yes").Bool());
  EXPECT_FALSE(str("0").Bool());
  EXPECT_FALSE(Parse("0").Bool());
  EXPECT_TRUE(Parse("nan").Bool());
  EXPECT_TRUE(Parse("true").Bool());
  EXPECT_FALSE(Parse("{}").Bool());

  EXPECT_EQ(str("-").Int(), 0);
  EXPECT_EQ(str("-12").Int(), -12);
  EXPECT_EQ(str("12x").Int(), 0);
  EXPECT_EQ(Parse("18446744073709551617").Int(), 1);  // 2^64 + 1 wraps round
  EXPECT_EQ(Parse("2.9").Int(), 2);
  EXPECT_EQ(Parse("-2.9").Int(), -2);
  EXPECT_EQ(Parse("1e300").Int(), INT64_MIN);
  EXPECT_EQ(Parse("nan").Int(), INT64_MIN);
  EXPECT_EQ(Parse("9007199254740993.5").Int(), 9007199254740994);
  EXPECT_EQ(Parse("true").Int(), 1);
  EXPECT_EQ(Parse("null").Int(), 0);
}

TEST(Result, OtherReadings) {
  EXPECT_EQ(String(Type::Null), "Null");
  EXPECT_EQ(String(Type::JSON), "JSON");
  EXPECT_EQ(String(Parse("true").Type), "True");
  EXPECT_TRUE(Parse("false").IsBool());
  EXPECT_FALSE(Parse("\"true\"").IsBool());

  struct Case {
    std::string_view json;
    double f;
    uint64_t u;
  };
  const Case cases[] = {
      {"2.5", 2.5, 2},
      {"\"2.5\"", 2.5, 2},
      {"\"18446744073709551617\"", 18446744073709551617.0, 1},  // digits wrap modulo 2^64
      {"18446744073709551615", 18446744073709551615.0, UINT64_MAX},
      {"-3", -3, 0},
      {"1e300", 1e300, 0},
      {"true", 1, 1},
      {"false", 0, 0},
      {"null", 0, 0},
      {"\"x\"", 0, 0},
      {"[1]", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.json).Float(), c.f) << c.json;
    EXPECT_EQ(Parse(c.json).Uint(), c.u) << c.json;
  }

  EXPECT_EQ(Parse("\"2026-01-02T03:04:05.5Z\"").Time(),
            base::SysTime(std::chrono::seconds(1767323045) + std::chrono::milliseconds(500)));
  EXPECT_EQ(Parse("\"yesterday\"").Time(), base::SysTime{});
  EXPECT_EQ(Parse("\"9999-01-01T00:00:00Z\"").Time(), base::SysTime{});  // beyond a SysTime

  EXPECT_EQ(Parse("\"a\\u0041\"").Value(), base::Value("aA"));
  EXPECT_EQ(Parse("1.5").Value(), base::Value(1.5));
  EXPECT_EQ(Parse("true").Value(), base::Value(true));
  EXPECT_TRUE(Parse("null").Value().is_null());
  // An object is read as its first balanced value; one that is no JSON reads as null.
  EXPECT_EQ(base::WriteJSON(Parse(R"({"b":[1,"x"],"a":{}} trailing)").Value()),
            R"({"a":{},"b":[1,"x"]})");
  EXPECT_TRUE(Parse("[1,").Value().is_null());
}

TEST(Result, ForEach) {
  std::vector<std::string> seen;
  const auto collect = [&](const Result& k, const Result& v) {
    seen.push_back(k.String() + "=" + v.String() + "@" + std::to_string(v.Index));
    return true;
  };
  Parse("[1, \"a\" ,{\"b\":2}]").ForEach(collect);
  EXPECT_EQ(seen, (std::vector<std::string>{"0=1@1", "1=a@4", "2={\"b\":2}@9"}));

  // Raw of a parsed object runs to the end of the text, so what follows is visited too.
  seen.clear();
  Parse(" {\"a\":1,\"k\\u0041\":true} {\"c\":3}").ForEach(collect);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1@6", "kA=true@18", "c=3@29"}));

  int calls = 0;
  Parse("[1,2,3]").ForEach([&](const Result&, const Result&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);

  // After each value one byte is passed over: in well-formed text that is its separator; here
  // it is the quote that opened "b", so the next string read is ",".
  seen.clear();
  Parse(R"(["a""b","c"])").ForEach(collect);
  EXPECT_EQ(seen, (std::vector<std::string>{"0=a@1", "1=,@5"}));
  seen.clear();
  Parse(R"({"a":1)").ForEach(collect);  // the text ends on the value
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1@5"}));

  seen.clear();
  Parse("12").ForEach(collect);
  EXPECT_EQ(seen, (std::vector<std::string>{"=12@0"}));
  Parse("").ForEach([](const Result&, const Result&) -> bool {
    ADD_FAILURE();
    return true;
  });
}

TEST(Result, OwnedTextOutlivesItsSource) {
  // A decoded string short enough for a small-string buffer, moved and copied after the
  // result it came from is gone: nothing may point into a moved std::string.
  Result moved;
  {
    Result r = ParseBytes("{\"k\":\"a\\nb\",\"n\":[1,2]}");
    moved = std::move(r).Get("k");
  }
  EXPECT_EQ(moved.Str, "a\nb");
  std::vector<Result> many;
  for (int i = 0; i < 64; ++i) many.push_back(moved);  // grows and moves the elements
  EXPECT_EQ(many.back().Str, "a\nb");

  Result count, nested;
  {
    std::string body = "{\"n\":[1,2,{\"x\":\"y\"}]}";
    Result whole = ParseBytes(body);
    body.assign(body.size(), 'z');
    count = whole.Get("n.#");
    nested = whole.Get("n").Get("2").Get("x");
  }
  EXPECT_EQ(count.String(), "3");
  EXPECT_EQ(nested.Str, "y");
  EXPECT_EQ(nested.Index, 15);
}

TEST(Unescape, StopsAndReplaces) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\\tb\\/c", "a\tb/c"},
      {"ab\ncd", "ab"},
      {"ab\\", "ab"},
      {"ab\\x", "ab"},
      {"ab\\u12", "ab"},
      {"\\ud800", "\xEF\xBF\xBD"},
      {"\\ud800\\u0041z", "\xEF\xBF\xBDz"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\uzzzz!", std::string_view("\0!", 2)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescape(in), want) << in;
}

TEST(Valid, Grammar) {
  const std::string_view good[] = {
      "0",
      " -1.5e+3 ",
      "\"\xFF\xFE\"",
      "[]",
      "{}",
      "[1,[2,{\"a\":null}]]",
      "\"\\u00aF\"",
      "{\"a\" : true , \"b\":[ ]}\r\n",
  };
  const std::string_view bad[] = {
      "",          " ",         "{\"a\":1,}", "[1,]",   "01",  "-",       "1.",
      "1e",        "\"a\x01\"", "[1] x",      "tru",    "nul", "\"\\x\"", "\"\\u12\"",
      "{\"a\" 1}", "{1:2}",     "[1 2]",      "\"open", "[",   "]",
  };
  for (std::string_view s : good) EXPECT_TRUE(Valid(s)) << s;
  for (std::string_view s : bad) EXPECT_FALSE(Valid(s)) << s;
  EXPECT_FALSE(ValidBytes(std::string(1'000'000, '[')));  // no recursion to overflow
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_TRUE(ValidBytes(deep));
}

// The JSON test suite: every y_ file is valid and every n_ file is not, except that strings
// are not checked for UTF-8.
TEST(Valid, AgreesWithTheTestSuite) {
  jsonsuite::ForEach([](const jsonsuite::Case& c) { EXPECT_EQ(Valid(c.Text), c.Valid) << c.Name; });
}

}  // namespace
}  // namespace jetpath
