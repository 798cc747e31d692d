// The file walker on whole files: header checks, chunks skipped or cut, damaged records, and
// what the JSON form makes of values it cannot hold.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "lib/evtx/builder.h"

namespace {

using evtx_test::ChunkWriter;

// Appends one record holding an element E with a child V, whose content is substitution 0 filled
// from v. With id 7 and the 64-bit value 7, walk() gives {"E":{"V":7}}. The record id is also the
// first argument of Instance, so the records of one chunk pass different numbers there.
void simple(ChunkWriter& w, uint64_t id, ChunkWriter::Value v) {
  w.Record(id, [&](ChunkWriter& r) {
    r.FragmentHeader()
        .Instance(uint32_t(id),
                  [](ChunkWriter& d) {
                    // The body declares its substitution as type 0x01, while the callers in these
                    // tests pass values of type 0x0A. The expected JSON holds bare numbers, so the
                    // type that comes with the value must decide, not the declared one.
                    d.FragmentHeader().Open("E").CloseStart().Open("V").CloseStart().Sub(0, 0x01);
                    d.End().End().EndFragment();
                  },
                  {std::move(v)})
        .EndFragment();
  });
}

// Both ends are included: chunkOf(3, 5) holds records 3, 4 and 5, and its header is given the same
// numbers.
std::string chunkOf(uint64_t first, uint64_t last) {
  ChunkWriter c(first, last);
  for (uint64_t id = first; id <= last; ++id) simple(c, id, evtx_test::Int<uint64_t>(0x0A, id));
  return c.Bytes();
}

struct Item {
  std::string Text;  // the record's JSON, or "error: ..."
};

// Flattens a whole run into strings that a test can compare at once. A file that does not open
// gives a single "open: ..." entry. An error item becomes an entry and the loop goes on, which
// lets the tests see records of later chunks after a damaged one.
std::vector<std::string> walk(std::string file) {
  std::vector<std::string> out;
  auto gen = evtx::EventGenerator::GenerateEvents(
      std::make_unique<evtx_test::MemorySource>(std::move(file)));
  if (!gen) return {"open: " + gen.error().Text()};
  while (auto item = (*gen)->Next()) {
    out.push_back(item->Err ? "error: " + item->Err->Text()
                            : base::WriteJSON(base::Value(item->Event)));
  }
  return out;
}

TEST(EvtxWalker, FileHeaderIsChecked) {
  std::string wrongMagic = evtx_test::FileOf({});
  wrongMagic[0] = 'X';
  const std::string header = evtx_test::FileOf({});
  // No bytes at all read as a plain EOF, while 100 bytes of the header read as an unexpected one.
  // The last two cases change only the numbers after the chunk list: 3, 3 and 2, 0 are both
  // refused.
  struct {
    std::string file;
    std::string want;
  } cases[] = {
      {"", "open: Read: EOF"},
      {header.substr(0, 100), "open: Read: unexpected EOF"},
      {wrongMagic, "open: file is not an EVTX file (wrong magic)"},
      {evtx_test::FileOf({}, 3, 3), "open: unsupported EVTX version"},
      {evtx_test::FileOf({}, 2, 0), "open: unsupported EVTX version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.file), std::vector<std::string>{c.want});
  }
  EXPECT_EQ(walk(header), std::vector<std::string>{});  // no chunk: nothing, and no error
}

TEST(EvtxWalker, SkipsChunksWithoutMagicAndEndsCleanly) {
  std::string bad = chunkOf(3, 3);
  // One wrong byte of the magic is enough to drop record 3, and no error entry stands in its
  // place.
  bad[0] = 0;
  EXPECT_EQ(walk(evtx_test::FileOf({chunkOf(1, 2), bad, chunkOf(4, 4)})),
            (std::vector<std::string>{R"({"E":{"V":1}})", R"({"E":{"V":2}})", R"({"E":{"V":4}})"}));
}

TEST(EvtxWalker, CutLastChunkShipsItsCompleteRecords) {
  std::string last = chunkOf(3, 5);
  // Cut inside record 5: records 3 and 4 are whole.
  ChunkWriter probe(3, 5);
  // Repeats the writes of records 3 and 4 with the same numbers as in the last chunk, so
  // probe.Pos() is the offset at which record 5 starts there.
  for (uint64_t id = 3; id <= 4; ++id) simple(probe, id, evtx_test::Int<uint64_t>(0x0A, id));
  const std::string file = evtx_test::FileOf({chunkOf(1, 2), last});
  // The size less one chunk is where the last chunk starts; adding the probe's position and 10
  // ends the file ten bytes into record 5.
  const std::string cut = file.substr(0, file.size() - evtx::kChunkSize + probe.Pos() + 10);
  EXPECT_EQ(walk(cut),
            (std::vector<std::string>{R"({"E":{"V":1}})", R"({"E":{"V":2}})", R"({"E":{"V":3}})",
                                      R"({"E":{"V":4}})", "error: unexpected EOF"}));
  // Cut inside the chunk header.
  EXPECT_EQ(
      walk(file.substr(0, 4096 + evtx::kChunkSize + 50)),
      (std::vector<std::string>{R"({"E":{"V":1}})", R"({"E":{"V":2}})", "error: unexpected EOF"}));
}

TEST(EvtxWalker, DamagedRecordHeaderEndsItsChunkWithAReport) {
  struct Case {
    const char* name;
    std::function<void(ChunkWriter&, size_t second)> damage;
    std::string want;
  };
  // The damage is aimed at the start of record 2: its first four bytes are the magic, the next
  // four its size.
  const std::vector<Case> cases = {
      {"size 0 would be read again and again",
       [](ChunkWriter& c, size_t at) { c.Put32(at + 4, 0); },
       "error: record 2: size 0 is smaller than its header, rest of chunk skipped"},
      {"overwritten magic", [](ChunkWriter& c, size_t at) { c.Put32(at, 0x2a2a2a2a); },
       "error: record 2: no record header where one was expected, rest of chunk skipped"},
  };
  for (const Case& k : cases) {
    ChunkWriter c(1, 3);
    simple(c, 1, evtx_test::Int<uint64_t>(0x0A, 1));
    // Taken before record 2 is written, so it is the offset of that record's header.
    const size_t second = c.Pos();
    simple(c, 2, evtx_test::Int<uint64_t>(0x0A, 2));
    simple(c, 3, evtx_test::Int<uint64_t>(0x0A, 3));
    // Record 3 is left whole but is still lost: without a usable header for record 2 nothing tells
    // where the next one starts. The walk picks up again at the following chunk, with record 4.
    k.damage(c, second);
    EXPECT_EQ(walk(evtx_test::FileOf({c.Bytes(), chunkOf(4, 4)})),
              (std::vector<std::string>{R"({"E":{"V":1}})", k.want, R"({"E":{"V":4}})"}))
        << k.name;
  }
  // A chunk whose numbers promise more records than it holds.
  ChunkWriter shortChunk(1, 3);
  // The header announces records 1 to 3 but only the first is written, so the walker looks for
  // record 2 where no header stands.
  simple(shortChunk, 1, evtx_test::Int<uint64_t>(0x0A, 1));
  EXPECT_EQ(
      walk(evtx_test::FileOf({shortChunk.Bytes()})),
      (std::vector<std::string>{
          R"({"E":{"V":1}})",
          "error: record 2: no record header where one was expected, rest of chunk skipped"}));
}

TEST(EvtxWalker, ValuesJSONCannotHold) {
  // A NaN inside a list makes the list unwritable: null in its map.
  ChunkWriter c(1, 1);
  // Two sibling D elements become one list under D, here 1.5 and NaN. The number that could be
  // written goes with the one that cannot: the result is "D":null, not a shorter list.
  c.Record(1, [](ChunkWriter& r) {
    r.FragmentHeader()
        .Instance(1,
                  [](ChunkWriter& d) {
                    d.FragmentHeader().Open("E").CloseStart();
                    d.Open("D").CloseStart().Sub(0, 0x0C).End();
                    d.Open("D").CloseStart().Sub(1, 0x0C).End();
                    d.End().EndFragment();
                  },
                  {evtx_test::Int<double>(0x0C, 1.5), evtx_test::Int<double>(0x0C, std::nan(""))})
        .EndFragment();
  });
  // A NaN at the top of the record cannot be written at all: the record is dropped.
  ChunkWriter top(3, 3);
  // The value used here is an infinity, which JSON cannot hold either. It is the direct value of
  // T, with no list around it to turn into null, and the walk shows neither an entry nor an error
  // for record 3.
  top.Record(3, [](ChunkWriter& r) {
    r.FragmentHeader()
        .Instance(1,
                  [](ChunkWriter& d) {
                    d.FragmentHeader().Open("T").CloseStart().Sub(0, 0x0C).End().EndFragment();
                  },
                  {evtx_test::Int<double>(0x0C, INFINITY)})
        .EndFragment();
  });
  EXPECT_EQ(walk(evtx_test::FileOf({c.Bytes(), top.Bytes()})),
            (std::vector<std::string>{R"({"E":{"D":null}})"}));
}

}  // namespace
