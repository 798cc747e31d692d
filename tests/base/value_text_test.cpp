#include "base/value_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ValueText, TypeNamesAndLiterals) {
  struct Case {
    const char* json;
    const char* type;
    const char* literal;
  };
  for (const Case& c : {
           Case{"null", "<nil>", "<nil>"},
           Case{"true", "bool", "true"},
           Case{R"("a\tb\"")", "string", R"("a\tb\"")"},
           Case{"-5", "int64", "-5"},
           Case{"18446744073709551615", "uint64", "18446744073709551615"},
           Case{"1.5", "float64", "1.5"},
           Case{"-0.25", "float64", "-0.25"},
           Case{"123456.5", "float64", "123456.5"},
           Case{"1e6", "float64", "1e+06"},
           Case{"1.5e300", "float64", "1.5e+300"},
           Case{"0.00001", "float64", "1e-05"},
           Case{"0.0001", "float64", "0.0001"},
           Case{R"([1,"x",null])", "[]interface {}",
                R"([]interface {}{1, "x", interface {}(nil)})"},
           Case{R"({"b":[],"a":{}})", "map[string]interface {}",
                R"(map[string]interface {}{"a":map[string]interface {}{}, "b":[]interface {}{}})"},
       }) {
    auto v = ParseJSON(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(ValueTypeName(*v), c.type) << c.json;
    EXPECT_EQ(ValueLiteral(*v), c.literal) << c.json;
  }
}

TEST(ValueText, PlainTextPrintsTextsBareAndMapsInKeyOrder) {
  auto v = ParseJSON(R"({"errors":[{"message":"a b","code":7}],"n":null,"f":1e6,"ok":true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(PlainText(*v), "map[errors:[map[code:7 message:a b]] f:1e+06 n:<nil> ok:true]");
}

}  // namespace
}  // namespace base
