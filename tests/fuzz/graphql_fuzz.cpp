// A query as a user writes it, after a first line that is the data path (keys separated by
// '.'): the reader either gives a document within its nesting bound or refuses the text with a
// position, and the paging check then answers without reading past what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/security/wiz/paging.h"
#include "lib/graphql/graphql.h"

namespace {

int Depth(const std::vector<graphql::Selection>& selections) {
  int deepest = 0;
  for (const graphql::Selection& s : selections) {
    const int d = s.Selections.empty() ? 0 : Depth(s.Selections);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t split = in.find('\n');
  std::vector<std::string> path;
  std::string_view query = in;
  if (split != std::string_view::npos) {
    std::string_view head = in.substr(0, split);
    query = in.substr(split + 1);
    size_t from = 0;
    for (size_t dot; (dot = head.find('.', from)) != std::string_view::npos; from = dot + 1) {
      path.emplace_back(head.substr(from, dot - from));
    }
    path.emplace_back(head.substr(from));
  }
  base::Expected<graphql::Document> doc = graphql::Parse(query);
  if (!doc) {
    if (doc.error().Text().rfind("line ", 0) != 0) std::abort();  // every refusal says where
    return 0;
  }
  for (const graphql::Operation& op : doc->Operations) {
    if (Depth(op.Selections) > graphql::kMaxDepth) std::abort();
  }
  (void)vrx_wiz::AllowsCursorPaging(*doc, path);
  return 0;
}
