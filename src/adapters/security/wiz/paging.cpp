/*
 * Two checks without state of their own that decide how far a query and its answers can be relied
 * on for paging. The adapter runs the first once, when it is built, and hands the result to the
 * second as pagingAllowed for each answer that carries errors.
 */
#include "adapters/security/wiz/paging.h"

#include <algorithm>

namespace vrx_wiz {

bool AllowsCursorPaging(const graphql::Document& doc, const std::vector<std::string>& dataPath) {
  if (doc.Operations.size() != 1 || doc.Operations[0].Type != "query") return false;
  // Three keys at least, as in data, issues, nodes: the loop below then runs at least once, so
  // field is set when its arguments are read.
  if (dataPath.size() < 3 || dataPath[0] != "data") return false;
  const graphql::Operation& op = doc.Operations[0];
  if (std::find(op.Variables.begin(), op.Variables.end(), "after") == op.Variables.end()) {
    return false;
  }
  // Only plain fields count: a connection reached through a fragment cannot be told apart
  // from its siblings without the schema.
  const std::vector<graphql::Selection>* level = &op.Selections;
  const graphql::Selection* field = nullptr;
  for (size_t i = 1; i + 1 < dataPath.size(); ++i) {
    field = nullptr;
    for (const graphql::Selection& s : *level) {
      if (s.Type != graphql::Selection::Kind::kField || s.ResponseKey() != dataPath[i]) continue;
      if (field) return false;  // two fields answer under one key
      field = &s;
    }
    if (!field) return false;
    level = &field->Selections;
  }
  return std::any_of(
      field->Arguments.begin(), field->Arguments.end(),
      [](const graphql::Argument& a) { return a.Name == "after" && a.Variable == "after"; });
}

ErrorClass ClassifyErrors(const base::Array& errors, const std::vector<std::string>& dataPath,
                          const std::string& idField, const std::string& timeField,
                          bool pagingAllowed) {
  ErrorClass out;
  auto unusable = [&out] {
    out.Usable = false;
    return out;
  };
  if (dataPath.size() < 2 || dataPath[0] != "data") return unusable();
  // With data, issues, nodes, c is 1: an error path issues, nodes, 4, id has the connection at
  // p[0], the list at p[1], the position at p[2] and the field at p[3].
  const size_t c = dataPath.size() - 2;  // the connection's path below "data"
  const std::string& records = dataPath.back();
  for (const base::Value& e : errors) {
    const base::Value* path = e.is_object() ? e.get_object().if_contains("path") : nullptr;
    if (!path || !path->is_array() || path->get_array().empty()) return unusable();
    const base::Array& p = path->get_array();
    // An error on the connection itself or above it leaves no records to rely on.
    if (p.size() <= c) return unusable();
    for (size_t i = 0; i < c; ++i) {
      if (!p[i].is_string() || p[i].get_string() != dataPath[i + 1]) return unusable();
    }
    if (!p[c].is_string()) return unusable();
    const std::string_view next = p[c].get_string();
    if (next == "pageInfo") {
      // When paging, a broken pageInfo could end the poll early; otherwise just its presence
      // matters.
      if (pagingAllowed) return unusable();
      out.PageInfo = true;
    } else if (next == records) {
      // An error on the whole list or a whole record names no field, so it cannot be narrowed
      // down.
      if (p.size() < c + 3 || !p[c + 2].is_string()) return unusable();
      const base::Value& at = p[c + 1];
      size_t position = 0;
      if (at.is_uint64()) {
        position = at.get_uint64();
      } else if (at.is_int64() && at.get_int64() >= 0) {
        position = static_cast<size_t>(at.get_int64());
      } else if (at.is_double() && at.get_double() >= 0 && at.get_double() < 9e15 &&
                 at.get_double() == static_cast<double>(static_cast<uint64_t>(at.get_double()))) {
        // 4.0 passes and 4.5 does not; the bound is tested before the cast, which keeps the
        // conversion in range.
        position = static_cast<size_t>(at.get_double());
      } else {
        return unusable();
      }
      const std::string_view field = p[c + 2].get_string();
      if (field == idField || field == timeField) {
        out.SkipPositions.insert(position);
      } else {
        out.OptionalFields = true;
      }
    } else {
      out.OptionalFields = true;
    }
  }
  return out;
}

}  // namespace vrx_wiz
