// What the Wiz adapter reads from a query and from an answer's errors before it pages: whether
// the query selects a connection that can be paged with $after, and which GraphQL errors leave
// the answer usable.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "lib/graphql/graphql.h"

namespace vrx_wiz {

// True when the document is one query operation that declares $after and passes after: $after
// to the connection that data_path names (its elements from the second to the last but one,
// each matching exactly one plain field by alias or name); "data" must come first and the
// records list last.
bool AllowsCursorPaging(const graphql::Document& doc, const std::vector<std::string>& dataPath);

struct ErrorClass {
  std::set<size_t> SkipPositions;  // records whose id or time field failed
  bool OptionalFields = false;     // some errors concern other fields only
  bool PageInfo = false;           // an error concerns the connection's pageInfo
  bool Usable = true;
};

// Sorts the answer's errors by the path each names below data_path's connection.
ErrorClass ClassifyErrors(const base::Array& errors, const std::vector<std::string>& dataPath,
                          const std::string& idField, const std::string& timeField,
                          bool pagingAllowed);

}  // namespace vrx_wiz
