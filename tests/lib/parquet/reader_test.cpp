#include "lib/parquet/reader.h"

#include <gtest/gtest.h>

#include "lib/parquet/fixture.h"
#include "lib/parquet/rows.h"

namespace parquet {
namespace {

using testing::Fixture;
using testing::ToJSONLines;

TEST(Reader, NestedShapesAndTypesAsJSON) {
  auto out = ToJSONLines(Fixture("shapes.parquet"));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out,
            R"({"big":-0.0000010000,"bl":"AP88Jj4=","da":"1969-12-31","de":12.34,)"
            R"("i64":-9223372036854775808,"id":1,"li":[1,2,null],"ll":[[1],[],null],)"
            R"("ma":{"k":10,"l":null},"s":"tab\tquote\"<&>","st":{"x":1,"y":"one"},)"
            R"("ti":"01:02:03.25","ts":"1969-12-31T23:59:59.5","tz":"2024-02-29T12:00:00Z",)"
            R"("u64":18446744073709551615,"uu":"01234567-89ab-cdef-0123-456789abcdef"})"
            "\n"
            R"({"big":null,"bl":null,"da":null,"de":null,"i64":0,"id":2,"li":[],"ll":null,)"
            R"("ma":{},"s":null,"st":null,"ti":null,"ts":null,"tz":null,"u64":0,"uu":null})"
            "\n"
            R"({"big":12345678901234567890123456.7890123456,"bl":"","da":"2000-03-01",)"
            R"("de":-0.05,"i64":9223372036854775807,"id":3,"li":null,"ll":[null,[3,4]],)"
            R"("ma":null,"s":"","st":{"x":null,"y":null},"ti":null,"ts":"2262-04-11T23:47:16",)"
            R"("tz":null,"u64":1,"uu":null})"
            "\n");
}

TEST(Reader, RowGroupsFollowEachOtherWithMembersSorted) {
  const std::string bytes = Fixture("two_groups.parquet");
  auto f = File::Open(bytes);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->Metadata().RowGroups.size(), 2u);
  auto out = ToJSONLines(bytes);
  ASSERT_TRUE(out) << out.error().Text();
  std::istringstream lines(*out);
  std::string line;
  int i = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, fmt::format(R"({{"a":"row {}","b":{}}})", i, i * 10));
    ++i;
  }
  EXPECT_EQ(i, 4096);
}

TEST(Reader, CancelledContextEndsWithItsCause) {
  base::CancelSource cancel;
  cancel.Cancel(base::Error("batch lease lost", base::ErrorKind::kCancelled));
  auto out = ToJSONLines(Fixture("two_groups.parquet"), cancel.GetContext());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "batch lease lost");
}

// A footer of a schema without columns whose one row group claims 2^40 rows.
std::string rowsWithoutColumns() {
  const std::string rows = "\x80\x80\x80\x80\x80\x40";  // zigzag varint of 2^40
  std::string meta = std::string("\x29\x1C\x48\x06schema\x00", 10) + "\x16" + rows +
                     "\x19\x1C\x19\x0C\x26" + rows + std::string("\x00\x00", 2);
  std::string len(4, '\0');
  for (int i = 0; i < 4; ++i) len[i] = static_cast<char>(meta.size() >> (8 * i));
  return "PAR1" + meta + len + "PAR1";
}

TEST(Reader, DamagedFilesFailCleanly) {
  const std::string good = Fixture("shapes.parquet");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"signature only", "PAR1PAR1"},
      {"no footer magic", good.substr(0, good.size() - 1) + "X"},
      {"footer longer than file", good.substr(0, good.size() - 8) + "\xff\xff\xff\x7fPAR1"},
      {"rows without columns", rowsWithoutColumns()},
  };
  for (const Case& c : cases) {
    auto out = ToJSONLines(c.bytes);
    EXPECT_FALSE(out) << c.what;
  }
}

// 561 bytes whose boolean run stands for more values than memory holds: refused before decoding
// it, as exhausted memory rather than as a bad file.
TEST(Reader, ExpansionBeyondTheBudgetIsRefusedAsMemory) {
  auto out = ToJSONLines(Fixture("run_bomb.parquet"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrOutOfMemory)) << out.error().Text();
}

// Every cut of a real file and every single flipped byte either fails or yields rows; none may
// crash, hang or read outside the bytes (the sanitizer builds check the last).
TEST(Reader, CorruptionNeverCrashes) {
  const std::string good = Fixture("shapes.parquet");
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    std::string b = good.substr(0, cut) + good.substr(good.size() - std::min<size_t>(8, cut));
    (void)ToJSONLines(b);
  }
  for (size_t i = 4; i + 8 < good.size(); ++i) {
    std::string b = good;
    b[i] = static_cast<char>(b[i] ^ 0x5A);
    (void)ToJSONLines(b);
  }
}

}  // namespace
}  // namespace parquet

namespace parquet {
namespace {

SchemaElement element(const char* name, std::optional<PhysicalType> type, int children = 0) {
  SchemaElement e;
  e.Name = name;
  e.Type = type;
  e.NumChildren = children;
  e.RepetitionType = Repetition::kRequired;
  return e;
}

// Two columns of one name give one member: the later column's. Members are sorted by name.
TEST(Schema, LaterColumnOfTheSameNameWins) {
  const std::vector<SchemaElement> els = {
      element("schema", std::nullopt, 3),
      element("b", PhysicalType::kInt32),
      element("a", PhysicalType::kInt32),
      element("b", PhysicalType::kInt64),
  };
  auto s = BuildSchema(els);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Root.Children.size(), 2u);
  EXPECT_EQ(s->Root.Children[0].Name, "a");
  EXPECT_EQ(s->Root.Children[1].Name, "b");
  EXPECT_EQ(s->Root.Children[1].FirstLeaf, 2) << "the later b";
  EXPECT_EQ(s->Leaves.size(), 3u) << "every column is still read";
}

}  // namespace
}  // namespace parquet

namespace parquet {
namespace {

// One row holding a list of 4096 structs whose one member has a long name: a few bytes of
// levels in a file, megabytes of output. The row itself must stay within the budget.
TEST(Rows, OneRowCannotOutgrowTheBudget) {
  std::vector<SchemaElement> els = {
      element("schema", std::nullopt, 1),
      element("items", std::nullopt, 1),
      element("", PhysicalType::kInt32),
  };
  els[1].RepetitionType = Repetition::kRepeated;
  els[2].Name = std::string(1000, 'k');
  auto s = BuildSchema(els);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Leaves.size(), 1u);
  ASSERT_EQ(s->Leaves[0].MaxRep, 1);
  constexpr size_t kEntries = 4096;
  std::vector<ColumnData> cols(1);
  cols[0].Entries = kEntries;
  cols[0].Def.assign(kEntries, static_cast<uint16_t>(s->Leaves[0].MaxDef));
  cols[0].Rep.assign(kEntries, 1);
  cols[0].Rep[0] = 0;
  for (size_t i = 0; i < kEntries; ++i) {
    cols[0].Values.Text += '7';
    cols[0].Values.Ends.push_back(cols[0].Values.Text.size());
  }
  std::string out;
  ASSERT_TRUE(AppendRows(base::Context(), *s, cols, 1, 8 << 20, out));
  EXPECT_GT(out.size(), kEntries * 1000);

  std::string small;
  auto r = AppendRows(base::Context(), *s, cols, 1, 1 << 20, small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrOutOfMemory)) << r.error().Text();
  EXPECT_LE(small.size(), (1u << 20) + 2000) << "stopped near the budget, not after the row";
}

}  // namespace
}  // namespace parquet
