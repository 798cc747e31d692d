// A vendor's page of 1 KB JSON records taken apart for shipping: each record's text, its id and
// its time. jetpath reads them in place and hands out the record bytes as they stand; a tree
// parser has to build the document and write each record out again.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "lib/jetpath/jetpath.h"

namespace {

// Builds a JSON array of records that differ in id, time, document name and size. The seconds run
// from 10 to 59 and start again, so record 50 has 10 like record 0 and there are always two
// digits.
std::string Page(int records) {
  std::string page = "[";
  for (int i = 0; i < records; ++i) {
    if (i) page += ",";
    std::string r =
        "{\"CreationTime\":\"2026-01-01T00:00:" + std::to_string(10 + i % 50) + "\",\"Id\":\"" +
        std::to_string(100000 + i) +
        "-5b1c-4f3e-9a2d-0c8e7f6a5b4c\",\"Operation\":\"FileAccessed\","
        "\"OrganizationId\":\"0f5c2a1e-8b7d-4c3a-9e6f-1a2b3c4d5e6f\",\"RecordType\":6,"
        "\"UserKey\":\"i:0h.f|membership|1003bffd@live.com\",\"UserType\":0,"
        "\"Workload\":\"SharePoint\",\"ClientIP\":\"203.0.113.7\",\"UserId\":"
        "\"ann@contoso.example\",\"ObjectId\":\"https://contoso.sharepoint.com/sites/"
        "team/Shared Documents/report-" +
        std::to_string(i) + ".docx\",\"Details\":{\"Size\":" + std::to_string(i * 31) +
        ",\"Agent\":\"Mozilla/5.0 (Windows NT 10.0; Win64; x64)\",\"Tags\":[\"a\",\"b\"]}";
    while (r.size() < 1000) r += ",\"Pad" + std::to_string(r.size()) + "\":\"xxxxxxxxxxxxxxxx\"";
    page += r + "}";
  }
  return page + "]";
}

// Validation is a separate pass over the page and is timed too, as the tree parser also has to
// check its input.
void InPlace(benchmark::State& state) {
  const std::string page = Page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t bytes = 0;
    if (!jetpath::ValidBytes(page)) state.SkipWithError("invalid");
    jetpath::Parse(page).ForEach([&](const jetpath::Result&, const jetpath::Result& v) {
      // The record's text is copied out here, so both benchmarks end up with an owned string per
      // record.
      std::string text(v.Raw);
      const std::string id = v.Get("Id").String();
      const std::string time = v.Get("CreationTime").String();
      bytes += text.size() + id.size() + time.size();
      benchmark::DoNotOptimize(text.data());
      return true;
    });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

// Takes the same three strings from each record as InPlace does, so that the two differ only in
// how they get them.
void Tree(benchmark::State& state) {
  const std::string page = Page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t bytes = 0;
    const base::Expected<base::Value> doc = base::ParseJSON(page);
    if (!doc || !doc->is_array()) state.SkipWithError("invalid");
    for (const base::Value& v : doc->as_array()) {
      std::string text = base::WriteJSON(v, base::KeyOrder::kAsHeld);
      const auto& o = v.as_object();
      // Page writes both keys into every record, so these lookups find them.
      const std::string id(o.at("Id").as_string());
      const std::string time(o.at("CreationTime").as_string());
      bytes += text.size() + id.size() + time.size();
      benchmark::DoNotOptimize(text.data());
    }
    benchmark::DoNotOptimize(bytes);
  }
  // Both benchmarks count the page's input bytes, not the extracted text, which makes their rates
  // directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

BENCHMARK(InPlace)->Arg(1000);
BENCHMARK(Tree)->Arg(1000);

}  // namespace
