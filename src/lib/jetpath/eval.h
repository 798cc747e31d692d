// The pieces of one path evaluation that the array queries share with the evaluator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/jetpath/internal.h"

namespace jetpath {

// The state of one evaluation.
struct evalContext {
  const ModifierRegistry& registry;
  std::string_view json;
  Result value;
  std::string_view pipe;
  bool piped = false;
  bool computed = false;  // the value is a count with no place in the text
};

struct queryParts {
  bool on = false;
  bool all = false;
  std::string_view path;
  std::string_view op;
  std::string_view value;
  std::string valueDecoded;  // the value without its quotes, decoded, when it had escapes
  bool decoded = false;
  std::string_view Value() const { return decoded ? std::string_view(valueDecoded) : value; }
};

struct arrayPathParts {
  std::string_view part, path, pipe;
  bool piped = false, more = false, hasHash = false, gather = false;
  std::string_view gatherKey;
  queryParts query;
};

struct parsedQuery {
  std::string_view path, op, value;
  size_t end = 0;  // position after the closing bracket
  bool escaped = false;
  bool ok = false;
};
// text begins with #( or #[.
parsedQuery parseQuery(std::string_view text);

// The accumulators of an all-matches query over one array.
struct queryMatchesSoFar {
  std::string text;
  std::vector<int64_t> offsets;
};
// Tests one element; true when it has set the context's value and the scan must stop.
bool testQueryElement(const Result& element, const arrayPathParts& rp, evalContext& ctx,
                      queryMatchesSoFar& acc);
bool queryMatches(const queryParts& q, Result tested);

struct pipeSplit {
  std::string_view left, right;
  bool ok = false;
};
pipeSplit splitPossiblePipe(std::string_view path);

}  // namespace jetpath
