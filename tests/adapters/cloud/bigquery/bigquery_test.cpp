// How the bigquery adapter turns a result row into its record: the names its values take, the
// JSON of each type of cell, and TIMESTAMP cells exact to the microsecond across years 0001 to
// 9999, where nanoseconds since 1970 no longer fit.
#include <gtest/gtest.h>

#include "adapters/cloud/bigquery/query.h"
#include "base/json.h"

namespace {

using vrx_bigquery::Field;
using vrx_bigquery::Schema;

// Wraps each text as {"v": text}, the shape in which a row carries one column's value. Record
// pairs these cells with its columns by position, so the order given here matters.
base::Array cells(std::initializer_list<const char*> values) {
  base::Array out;
  for (const char* v : values) out.push_back(base::Object{{"v", v}});
  return out;
}

// Makes each column a plain STRING with no mode and no nested fields, so every cell converts to
// quoted text and the cases that use it differ only in how the columns are named.
Schema fields(std::initializer_list<const char*> names) {
  Schema out;
  for (const char* n : names) out.push_back({n, "STRING", "", {}});
  return out;
}

TEST(BigQueryRecord, ValuesKeepTheirColumnsNamesWhenTheTableHasThem) {
  const Schema table = fields({"a", "b", "c"});
  struct Case {
    Schema columns;
    // The list only points at its texts. Their backing array lives as long as the cases array it
    // is initialised in, so a Case copied to something longer-lived would dangle.
    std::initializer_list<const char*> values;
    const char* want;
  };
  const Case cases[] = {
      {fields({"c", "a"}), {"1", "2"}, R"({"a":"2","c":"1"})"},
      {fields({"a", "b", "c"}), {"1", "2", "3"}, R"({"a":"1","b":"2","c":"3"})"},
      // A column the table lacks: the table's names by position, then the column's own.
      {fields({"x", "a"}), {"1", "2"}, R"({"a":"1","b":"2"})"},
      {fields({"x", "y", "z", "w"}), {"1", "2", "3", "4"}, R"({"a":"1","b":"2","c":"3","w":"4"})"},
  };
  // The expected texts list members by key, not by column: columns c, a with values 1, 2 are
  // written as a:2, c:1. One unknown column switches the whole row to naming by position, so in
  // the third case the value of x lands under a and the value of a under b.
  for (const Case& c : cases) {
    auto got = vrx_bigquery::Record(table, c.columns, cells(c.values));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(base::WriteJSON(base::Value(*got)), c.want);
  }
  // Two cells for a single column cannot be paired, so the whole row is refused.
  EXPECT_FALSE(vrx_bigquery::Record(table, fields({"a"}), cells({"1", "2"})));
}

TEST(BigQueryCells, EachTypeBecomesItsDocumentedJSON) {
  struct Case {
    const char* type;
    const char* cell;
    const char* want;  // nullptr: refused
  };
  // Values arrive as texts, so an INTEGER given as the JSON number 3 is refused, as is a cell with
  // no "v" member, while a null "v" becomes null. INT64 is checked at its largest value, which a
  // double could not hold exactly. -Infinity has no JSON number and stays quoted, and NUMERIC
  // stays quoted with its trailing zeros.
  const Case cases[] = {
      {"INTEGER", R"({"v":"-42"})", "-42"},
      {"INT64", R"({"v":"9223372036854775807"})", "9223372036854775807"},
      {"INTEGER", R"({"v":"4.2"})", nullptr},
      {"FLOAT", R"({"v":"2.5"})", "2.5"},
      {"FLOAT", R"({"v":"-Infinity"})", R"("-Infinity")"},
      {"BOOLEAN", R"({"v":"true"})", "true"},
      {"BOOLEAN", R"({"v":"yes"})", nullptr},
      {"NUMERIC", R"({"v":"0.100000000"})", R"("0.100000000")"},
      {"BIGNUMERIC", R"({"v":"1e38"})", R"("1e38")"},
      {"DATE", R"({"v":"2024-02-29"})", R"("2024-02-29")"},
      {"BYTES", R"({"v":"aGk="})", R"("aGk=")"},
      {"TIMESTAMP", R"({"v":"1.7E9"})", R"("2023-11-14T22:13:20Z")"},
      {"STRING", R"({"v":null})", "null"},
      {"STRING", R"({"x":"1"})", nullptr},
      {"INTEGER", R"({"v":3})", nullptr},
  };
  for (const Case& c : cases) {
    auto got = vrx_bigquery::Cell({"f", c.type, "", {}}, base::ParseJSON(c.cell).value());
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.type << " " << c.cell;
      continue;
    }
    ASSERT_TRUE(got) << c.type << " " << c.cell << ": " << got.error().Text();
    EXPECT_EQ(base::WriteJSON(*got), c.want) << c.type << " " << c.cell;
  }

  // A nested record holds its values under "f" in the order of its fields, and a REPEATED field
  // holds a list of further "v" cells. So {"v":"1"} becomes n:1 and the list after it becomes
  // tags, while a null n stays null and an empty list stays an empty list.
  const Field rec{
      "r", "RECORD", "REPEATED", {{"n", "INTEGER", "", {}}, {"tags", "STRING", "REPEATED", {}}}};
  auto got =
      vrx_bigquery::Cell(rec, base::ParseJSON(R"({"v":[{"v":{"f":[{"v":"1"},{"v":[{"v":"a"}]}]}},)"
                                              R"({"v":{"f":[{"v":null},{"v":[]}]}}]})")
                                  .value());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(base::WriteJSON(*got), R"([{"n":1,"tags":["a"]},{"n":null,"tags":[]}])");
  // A REPEATED field must hold a list, so a single record in its place is refused.
  EXPECT_FALSE(vrx_bigquery::Cell(rec, base::ParseJSON(R"({"v":{"f":[]}})").value()));
}

TEST(BigQueryCells, TimestampsAreExactAcrossTheWholeRange) {
  struct Case {
    const char* seconds;
    const char* want;  // nullptr: refused
  };
  // The text has to be read digit by digit. 2.53402300799999999E11 is 253402300799.999999, but
  // doubles of that size lie about 0.00003 apart, so one would round to 253402300800, the first
  // second of year 10000, which is refused. Digits past the sixth are cut, not rounded: .1234569
  // gives .123456. Times before 1970 borrow from the second below: -1.5 is -2 plus 0.5, hence
  // 58.5.
  const Case cases[] = {
      {"0", "1970-01-01T00:00:00Z"},
      {"1.700000000123456E9", "2023-11-14T22:13:20.123456Z"},
      {"1700000000.1234569", "2023-11-14T22:13:20.123456Z"},
      {"-0.000001", "1969-12-31T23:59:59.999999Z"},
      {"-1.5", "1969-12-31T23:59:58.5Z"},
      {"-62135596800", "0001-01-01T00:00:00Z"},
      {"2.53402300799999999E11", "9999-12-31T23:59:59.999999Z"},
      {"1E+3", "1970-01-01T00:16:40Z"},
      {"253402300800", nullptr},
      {"-62135596801", nullptr},
      {"1e400", nullptr},
      {"", nullptr},
      {"12x", nullptr},
      {"1.2.3", nullptr},
  };
  for (const Case& c : cases) {
    auto got = vrx_bigquery::TimestampText(c.seconds);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.seconds;
    } else {
      // ASSERT leaves the test on failure, because the next line reads a value that would not
      // exist.
      ASSERT_TRUE(got) << c.seconds << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.seconds;
    }
  }
}

}  // namespace
