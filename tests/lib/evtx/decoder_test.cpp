// The Binary XML decoder through the walker, on records the builder writes: the tree's shape,
// every value type, and the bounds that keep crafted records from multiplying.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "lib/evtx/builder.h"

namespace {

using evtx_test::ChunkWriter;
using evtx_test::Int;
using evtx_test::Str;
using evtx_test::Typed;

// Events and errors each keep the order of the walk, but how the two interleave is not recorded.
struct Walk {
  std::vector<base::Object> Events;
  std::vector<std::string> Errors;
};

// Walks the whole file. An error item does not end the loop, only an empty Next does, which lets
// the tests see whether the walk goes on after a refused record.
Walk walk(std::string file) {
  Walk w;
  auto gen = evtx::EventGenerator::GenerateEvents(
      std::make_unique<evtx_test::MemorySource>(std::move(file)));
  EXPECT_TRUE(gen.has_value()) << gen.error().Text();
  if (!gen) return w;
  while (auto item = (*gen)->Next()) {
    if (item->Err) {
      w.Errors.push_back(item->Err->Text());
    } else {
      w.Events.push_back(std::move(item->Event));
    }
  }
  return w;
}

// Keys are written sorted, so expected texts list EventData before System although the template
// opens System first.
std::string json(const base::Object& o) { return base::WriteJSON(base::Value(o)); }

// <Event xmlns=".."><System><Provider Name="%0"/><EventID>%1</EventID><Level>%2</Level>
// <TimeCreated SystemTime="%3"/></System><EventData><Data Name="A">%4</Data>
// <Data Name="B">%5</Data><Data Name="C">%6</Data></EventData></Event>
void eventTemplate(ChunkWriter& w) {
  // The xmlns attribute is literal text in the template, and the expected JSON has no trace of it:
  // the decoder leaves it out.
  w.FragmentHeader().Open("Event", true).Attr("xmlns").Text("http://example/events").CloseStart();
  w.Open("System").CloseStart();
  w.Open("Provider", true).Attr("Name").Sub(0, 0x01).CloseEmpty();
  w.Open("EventID").CloseStart().Sub(1, 0x06).End();
  w.Open("Level").CloseStart().Sub(2, 0x04).End();
  w.Open("TimeCreated", true).Attr("SystemTime").Sub(3, 0x11).CloseEmpty();
  w.End();
  w.Open("EventData").CloseStart();
  // The names A, B and C are part of the definition, while the values come from substitutions 4, 5
  // and 6. A record that reuses the template thus has to get the names from the cached definition.
  for (int i = 0; i < 3; ++i) {
    w.Open("Data", true).Attr("Name").Text(std::string(1, char('A' + i))).CloseStart();
    w.Sub(uint16_t(4 + i), 0x01).End();
  }
  w.End().End().EndFragment();
}

std::vector<ChunkWriter::Value> eventValues(const std::string& provider, uint16_t id) {
  // The position in this list is the substitution index used in eventTemplate, so both must change
  // together. The time is a FILETIME in units of 100 ns: 116444736010000000 - 116444736000000000 =
  // 10000000 units, which is 1 second after the Unix epoch and decodes to 1.
  return {Str(provider),
          Int<uint16_t>(0x06, id),
          Int<uint8_t>(0x04, 4),
          Int<uint64_t>(0x11, 116444736010000000ull),
          Str("a"),
          Str("b"),
          Str("c")};
}

TEST(EvtxDecoder, TemplateRecordsShareTheChunksDefinition) {
  ChunkWriter c(1, 2);
  c.Record(1, [](ChunkWriter& w) {
    w.FragmentHeader().Instance(7, eventTemplate, eventValues("P1", 7036)).EndFragment();
  });
  // Passing nullptr writes no template tokens, just identifier 7 and the values, so the decoder
  // must still know the definition from record 1 of the same chunk.
  c.Record(2, [](ChunkWriter& w) {
    w.FragmentHeader().Instance(7, nullptr, eventValues("P2", 42)).EndFragment();
  });
  Walk w = walk(evtx_test::FileOf({c.Bytes()}));
  // The message is evaluated only when the assertion fails, so Errors[0] exists whenever it is
  // read.
  ASSERT_TRUE(w.Errors.empty()) << w.Errors[0];
  ASSERT_EQ(w.Events.size(), 2u);
  EXPECT_EQ(json(w.Events[0]),
            R"({"Event":{"EventData":{"Data":[{"Name":"A","Value":"a"},{"Name":"B","Value":"b"},)"
            R"({"Name":"C","Value":"c"}]},"System":{"EventID":7036,"Level":4,)"
            R"("Provider":{"Name":"P1"},"TimeCreated":{"SystemTime":1}}}})");
  // The second record gets the definition's own texts (the Data names) whole again.
  EXPECT_EQ(json(w.Events[1]),
            R"({"Event":{"EventData":{"Data":[{"Name":"A","Value":"a"},{"Name":"B","Value":"b"},)"
            R"({"Name":"C","Value":"c"}]},"System":{"EventID":42,"Level":4,)"
            R"("Provider":{"Name":"P2"},"TimeCreated":{"SystemTime":1}}}})");
  // Small integers are held as doubles, which the JSON text 42 cannot show.
  EXPECT_EQ(w.Events[1]["Event"].at("System").at("EventID"), base::Value(42.0));
}

// <Event><V>%0</V></Event>, so that the value itself stands under V.
base::Value decodeOne(const ChunkWriter::Value& v) {
  // Builds a file with a single record around v. The strings "no event" and "absent" stand for a
  // failed record and a missing V, so a case can expect them like a decoded value.
  ChunkWriter c(1, 1);
  c.Record(1, [&](ChunkWriter& w) {
    w.FragmentHeader()
        .Instance(1,
                  [](ChunkWriter& d) {
                    // W gives Event a child besides V, so Event is still an object when a null
                    // value leaves V out.
                    d.FragmentHeader().Open("Event").CloseStart().Open("V").CloseStart();
                    // The token declares type 0x01 whatever v is. The cases still decode by their
                    // own types, so the type in the instance's value descriptor is the one that
                    // counts.
                    d.Sub(0, 0x01).End().Open("W").CloseStart().Text("w").End().End().EndFragment();
                  },
                  {v})
        .EndFragment();
  });
  Walk w = walk(evtx_test::FileOf({c.Bytes()}));
  if (w.Events.size() != 1) return base::Value("no event");
  const auto& event = w.Events[0]["Event"].as_object();
  const auto* got = event.if_contains("V");
  // Copied into the heap: the event's values live no longer than the event.
  return got ? base::Value(*got, {}) : base::Value("absent");
}

// Packs 16-bit numbers low byte first, so 2021 (0x07E5) becomes E5 07. It serves for UTF-16 text,
// SYSTEMTIME fields and arrays alike.
std::string le16s(std::initializer_list<uint16_t> v) {
  std::string s;
  for (uint16_t x : v) s += {char(x), char(x >> 8)};
  return s;
}

TEST(EvtxDecoder, ValueTypes) {
  // Lengths are given explicitly because the bytes include NULs, at which a plain literal would be
  // cut off.
  const std::string sid = std::string("\x01\x01\0\0\0\0\0\x05\x12\0\0\0", 12);
  // The first three fields of a GUID are stored low byte first, so 33 22 11 00 reads 00112233; the
  // last eight bytes keep their order.
  const std::string guid("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  // Integers beyond 2^53 must not pass through a double, which would turn 9007199254740993 into
  // 9007199254740992. SYSTEMTIME fields run year, month, weekday, day, and out-of-range ones carry
  // over: month 13 of 2020 is January 2021, and day 0 of it is 2020-12-31. Array types are the
  // element type plus 0x80, so 0x86 is an array of 0x06. A 64-bit hex value is a number when alone
  // but "0x" text inside an array.
  struct Case {
    const char* name;
    // Int takes its length from the C++ type, while Typed takes the bytes as they are and so can
    // carry lengths that do not fit the type, such as a 3-byte bool.
    ChunkWriter::Value value;
    std::string want;  // JSON text
  } cases[] = {
      {"utf16 string", Str("héllo"), R"("héllo")"},
      {"u8", Int<uint8_t>(0x04, 200), "200"},
      {"i32", Int<int32_t>(0x07, -5), "-5"},
      {"u32", Int<uint32_t>(0x08, 4000000000u), "4000000000"},
      {"i64 beyond 2^53 stays exact", Int<int64_t>(0x09, -9007199254740993ll), "-9007199254740993"},
      {"u64 beyond 2^53 stays exact", Int<uint64_t>(0x0A, 9007199254740993ull), "9007199254740993"},
      {"hex64 keyword mask", Int<uint64_t>(0x15, 0x8080000000000000ull), "9259400833873739776"},
      {"u64 small is a double", Int<uint64_t>(0x0A, 12), "12"},
      {"f32 reads back as its text", Int<float>(0x0B, 0.1f), "0.1"},
      {"f64", Int<double>(0x0C, 2.5), "2.5"},
      {"f64 NaN is null in a map", Int<double>(0x0C, std::nan("")), "null"},
      {"bool of 4 bytes", Int<uint32_t>(0x0D, 2), "true"},
      {"bool of 3 bytes is false", Typed(0x0D, std::string("\1\1\1", 3)), "false"},
      {"binary", Typed(0x0E, "\x01\x02\x03\x04"), R"("AQIDBA==")"},
      {"guid", Typed(0x0F, guid), R"("00112233-4455-6677-8899-AABBCCDDEEFF")"},
      {"short guid", Typed(0x0F, "\x01\x02"), R"("00000000-0000-0000-0000-000000000000")"},
      {"filetime epoch", Int<uint64_t>(0x11, 116444736000000000ull), "0"},
      {"systime with millis", Typed(0x12, le16s({2021, 3, 4, 4, 5, 6, 7, 120})),
       R"("2021-03-04 05:06:07.12 +0000 UTC")"},
      {"systime without millis", Typed(0x12, le16s({2021, 3, 4, 4, 5, 6, 7, 0})),
       R"("2021-03-04 05:06:07 +0000 UTC")"},
      {"systime carries over", Typed(0x12, le16s({2020, 13, 0, 0, 0, 0, 0, 0})),
       R"("2020-12-31 00:00:00 +0000 UTC")"},
      {"sid", Typed(0x13, sid), R"("S-1-5-18")"},
      {"hex32", Int<uint32_t>(0x14, 0xFF), "255"},
      {"string array keeps trailing empty strings", Typed(0x81, le16s({'a', 0, 'b', 0, 0})),
       R"(["a","b",""])"},
      {"u16 array leaves an odd byte out", Typed(0x86, le16s({1, 2}) + "\x07"), "[1,2]"},
      {"hex64 array", Typed(0x95, std::string("\0\0\0\0\0\0\0\x80\0\0\0\0\0\0\0\0", 16)),
       R"(["0x8000000000000000","0x0"])"},
      {"text types", Typed(0x27, "ab\xff"), R"("ab�")"},
      {"padding byte makes another type", Typed(0x0101, std::string("x\0\0", 3)), R"("x")"},
      {"null leaves the element out", Typed(0x00, "zz"), R"("absent")"},
  };
  for (const Case& c : cases) {
    // A failed case does not stop the loop, and its name tells which one it was.
    EXPECT_EQ(base::WriteJSON(decodeOne(c.value)), c.want) << c.name;
  }
}

TEST(EvtxDecoder, ElementsWithoutValueAndMarkup) {
  ChunkWriter c(1, 1);
  c.Record(1, [](ChunkWriter& w) {
    w.FragmentHeader()
        .Instance(3,
                  [](ChunkWriter& d) {
                    d.FragmentHeader().Open("Event").CloseStart();
                    d.Open("Empty").CloseEmpty();  // no value, not substitution 0
                    // Gone takes value 0, which is null, and is left out with its name; Kept takes
                    // value 1 and must still be read after it.
                    d.Open("Attr", true).Attr("Gone").Sub(0, 0x01).Attr("Kept").Sub(1, 0x01);
                    d.CloseEmpty();
                    // text, CDATA, a character and an entity reference, a processing instruction
                    d.Open("Mixed").CloseStart().Text("a").U8(0x07).U16(2).UTF16("<b");
                    d.U8(0x08).U16('c').U8(0x09).Name("amp").Text("d");
                    // The processing instruction adds nothing to the text, but its target and data
                    // must be consumed exactly, or the tokens of After would be misread.
                    d.U8(0x0A).Name("pi").U8(0x0B).U16(1).UTF16("x").End();
                    d.Open("After").CloseStart().Text("still read").End();
                    d.End().EndFragment();
                  },
                  {Typed(0x00, ""), Str("k")})
        .EndFragment();
  });
  Walk w = walk(evtx_test::FileOf({c.Bytes()}));
  ASSERT_EQ(w.Events.size(), 1u);
  EXPECT_EQ(json(w.Events[0]),
            R"({"Event":{"After":"still read","Attr":{"Kept":"k"},"Mixed":"a\u003cbc\u0026d"}})");
}

// Data names become keys; what stands beside the Data list (the Binary of classic events) stays.
// A list whose names repeat, or meet a sibling's, would lose a value and stays a list.
TEST(EvtxDecoder, NestedFragmentWithEventDataIsFlattenedBesideItsSiblings) {
  struct Case {
    std::vector<std::string> names;
    std::string eventData;
  };
  // Written with sorted keys.
  const Case cases[] = {
      {{"param1", "param2"}, R"({"Binary":"AAEC/w==","param1":"v","param2":"v"})"},
      {{"p", "p"},
       R"({"Binary":"AAEC/w==","Data":[{"Name":"p","Value":"v"},)"
       R"({"Name":"p","Value":"v"}]})"},
      {{"x", "Binary"},
       R"({"Binary":"AAEC/w==","Data":[{"Name":"x","Value":"v"},)"
       R"({"Name":"Binary","Value":"v"}]})"},
  };
  for (const Case& tc : cases) {
    ChunkWriter c(1, 1);
    // The lambdas may capture by reference because Record and Instance run them before they
    // return.
    c.Record(1, [&](ChunkWriter& w) {
      // A fragment with a template of its own, which becomes value 0 of the outer template.
      // Instance measures it after writing, so its length need not be known beforehand.
      auto eventData = [&](ChunkWriter& n) {
        n.FragmentHeader()
            .Instance(
                9,
                [&](ChunkWriter& d) {
                  d.FragmentHeader().Open("EventData").CloseStart();
                  for (const std::string& name : tc.names) {
                    // Each Data element repeats substitution 0, so the values are all "v" and the
                    // cases differ in their names alone.
                    d.Open("Data", true).Attr("Name").Text(name).CloseStart().Sub(0, 0x01).End();
                  }
                  d.Open("Binary").CloseStart().Sub(1, 0x0E).End();
                  d.End().EndFragment();
                },
                {Str("v"), evtx_test::Typed(0x0E, std::string("\x00\x01\x02\xff", 4))})
            .EndFragment();
      };
      w.FragmentHeader()
          .Instance(
              8,
              [](ChunkWriter& d) {
                d.FragmentHeader().Open("Event").CloseStart();
                // Substitution 0 stands after the end of System, so the root of the nested
                // fragment, EventData, becomes a sibling of System inside Event.
                d.Open("System").CloseStart().Text("s").End().Sub(0, 0x21).End().EndFragment();
              },
              {evtx_test::Nested(eventData)})
          .EndFragment();
    });
    Walk w = walk(evtx_test::FileOf({c.Bytes()}));
    ASSERT_EQ(w.Events.size(), 1u);
    EXPECT_EQ(json(w.Events[0]), R"({"Event":{"EventData":)" + tc.eventData + R"(,"System":"s"}})");
  }
}

// Template n holds two instances of template n-1: 40 levels would expand to 2^40 copies.
void doubling(ChunkWriter& w, uint32_t n) {
  // Writes the body of template n. The bytes grow by a fixed amount per level while the expansion
  // doubles: template 3 holds template 2 twice, each of those holds template 1 twice, which gives
  // 4 leaves, or 2^(n-1) in general.
  w.FragmentHeader().Open("L").CloseStart();
  if (n == 1) {
    w.Text("leaf");
  } else {
    // A carries the definition of template n-1 and B refers to it by identifier alone, so A has to
    // be written first.
    w.Open("A").CloseStart().Instance(n - 1, [n](ChunkWriter& d) { doubling(d, n - 1); }, {});
    w.End().Open("B").CloseStart().Instance(n - 1, nullptr, {}).End();
  }
  w.End().EndFragment();
}

TEST(EvtxDecoder, MultiplyingTemplatesAreRefusedAndTheWalkGoesOn) {
  ChunkWriter c(1, 3);
  c.Record(1, [](ChunkWriter& w) {
    w.FragmentHeader().Instance(40, [](ChunkWriter& d) { doubling(d, 40); }, {}).EndFragment();
  });
  // Nested fragments inside nested fragments, deeper than any real record.
  c.Record(2, [](ChunkWriter& w) {
    // Each level is the single value of the level around it, and nest(w, 300) writes 301 of them.
    // The identifiers run from 1300 down to 1000, so every level brings its own definition and
    // none meets those of the other records. The function captures itself by reference in order to
    // recurse.
    std::function<void(ChunkWriter&, int)> nest = [&](ChunkWriter& n, int left) {
      n.FragmentHeader().Instance(
          uint32_t(1000 + left),
          [](ChunkWriter& d) {
            d.FragmentHeader().Open("N").CloseStart().Sub(0, 0x21).End().EndFragment();
          },
          {evtx_test::Nested([&, left](ChunkWriter& m) {
            if (left > 0) nest(m, left - 1);
          })});
      n.EndFragment();
    };
    nest(w, 300);
  });
  // A plain record after two refused ones in the same chunk; it must decode, since a refusal costs
  // that record alone.
  c.Record(3, [](ChunkWriter& w) {
    w.FragmentHeader()
        .Instance(500,
                  [](ChunkWriter& d) {
                    d.FragmentHeader().Open("Ok").CloseStart().Text("y").End().EndFragment();
                  },
                  {})
        .EndFragment();
  });
  // Thousands of attributes naming one long name elsewhere in the chunk.
  ChunkWriter names(4, 4);
  // This record uses no template. After its element's start come attributes of 5 bytes each, a
  // token and a name offset, and each offset stands for a name of 20000 characters.
  names.Record(4, [](ChunkWriter& w) {
    w.FragmentHeader();
    // The name lies behind the element's token (1 byte), its size (4) and its name offset (4).
    // This holds only with inTemplate false, as a dependency identifier would move it by 2 more.
    const uint32_t nameAt = uint32_t(w.Pos() + 1 + 4 + 4);
    w.Open(std::string(20000, 'n'), true, false);
    while (w.Pos() < evtx::kChunkSize - 100) w.U8(0x06).U32(nameAt);
    w.EndFragment();
  });
  Walk w = walk(evtx_test::FileOf({c.Bytes(), names.Bytes()}));
  // Asserted before the elements are read. Errors come in walk order, so index 2 is record 4 in
  // the second chunk.
  ASSERT_EQ(w.Errors.size(), 3u);
  EXPECT_NE(w.Errors[2].find("record 4: expands beyond 16 MiB or takes too long"),
            std::string::npos)
      << w.Errors[2];
  EXPECT_NE(w.Errors[0].find("record 1: expands beyond"), std::string::npos) << w.Errors[0];
  EXPECT_NE(w.Errors[1].find("record 2: nested more than"), std::string::npos) << w.Errors[1];
  ASSERT_EQ(w.Events.size(), 1u);
  EXPECT_EQ(json(w.Events[0]), R"({"Ok":"y"})");
}

// Each record is small and within its own bound, but repeats a large cached template: the
// chunk as a whole would multiply 64 KiB into hundreds of megabytes of records.
TEST(EvtxDecoder, ChunkOfRepeatedLargeTemplatesIsAbandoned) {
  // The number of records is not known until the chunk is full, so the header gets a last number
  // well above it.
  ChunkWriter c(1, 100000);
  // Template 13 expands to 2^12 = 4096 leaves, which stays within the bound for one record.
  c.Record(1, [](ChunkWriter& w) {
    w.FragmentHeader().Instance(13, [](ChunkWriter& d) { doubling(d, 13); }, {}).EndFragment();
  });
  uint64_t id = 2;
  // Each repeat takes 47 bytes: 24 of record header, 4 of fragment header, 14 of instance, 1 of
  // end token and 4 of trailing size. The margin of 100 leaves room for a whole one, which matters
  // because ChunkWriter copies without checking the chunk's end.
  while (c.Pos() < evtx::kChunkSize - 100) {
    c.Record(id++,
             [](ChunkWriter& w) { w.FragmentHeader().Instance(13, nullptr, {}).EndFragment(); });
  }
  // After the loop id is the first unused number, so the second chunk carries on from the first.
  // Its one record shows that giving up a chunk does not give up the file.
  ChunkWriter next(id, id);
  next.Record(id, [](ChunkWriter& w) {
    w.FragmentHeader()
        .Instance(1,
                  [](ChunkWriter& d) {
                    d.FragmentHeader().Open("Ok").CloseStart().Text("y").End().EndFragment();
                  },
                  {})
        .EndFragment();
  });
  Walk w = walk(evtx_test::FileOf({c.Bytes(), next.Bytes()}));
  // The skipped rest of the chunk is reported once, not once per record.
  ASSERT_EQ(w.Errors.size(), 1u);
  EXPECT_NE(w.Errors[0].find("the chunk's templates expand beyond bounds, rest of chunk skipped"),
            std::string::npos)
      << w.Errors[0];
  // At least one record from before the chunk's bound was reached, and the one in the second
  // chunk.
  ASSERT_GE(w.Events.size(), 2u);
  EXPECT_LT(w.Events.size(), size_t(id / 4));  // far from every repeat
  EXPECT_EQ(json(w.Events.back()), R"({"Ok":"y"})");
}

}  // namespace
