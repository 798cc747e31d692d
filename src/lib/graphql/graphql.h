// A reader of GraphQL executable documents (operations and fragments), for checking the queries
// that users write before they are sent: it knows the whole syntax (variables, aliases,
// arguments, fragments, directives, comments, block strings) but keeps only the shape that a
// caller inspects, operations with their variables and the fields they select. Nesting of
// selections, values and types is bounded, so hostile text cannot exhaust the stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace graphql {

// Deeper nesting of selection sets, list or object values and list types is refused.
inline constexpr int kMaxDepth = 64;

struct Argument {
  std::string Name;
  // The variable's name when the value is exactly a variable ($name), else empty.
  std::string Variable;
};

struct Selection {
  enum class Kind { kField, kFragmentSpread, kInlineFragment };
  Kind Type = Kind::kField;
  // Fields: the alias (empty when none) and the name; a spread: the fragment's name.
  std::string Alias, Name;
  std::vector<Argument> Arguments;
  std::vector<Selection> Selections;

  // What the answer's key will be: the alias, or the name when there is none.
  const std::string& ResponseKey() const { return Alias.empty() ? Name : Alias; }
};

struct Operation {
  std::string Type;  // "query", "mutation" or "subscription"; shorthand {...} is a query
  std::string Name;
  std::vector<std::string> Variables;  // declared names, without the $
  std::vector<Selection> Selections;
};

struct Document {
  std::vector<Operation> Operations;
  std::vector<std::string> Fragments;  // names of the fragment definitions
};

// The document, or an error "line L, column C: ..." saying what was expected.
base::Expected<Document> Parse(std::string_view text);

}  // namespace graphql
