// YAML documents for configuration files: a bounded reader that gives each document as a
// plain tree, decoding into records through their field tables, and a writer that quotes
// every text that would read back as another type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/fields.h"
#include "base/json.h"

namespace base {

// One node of a YAML document, aliases already expanded.
struct YAMLNode {
  enum class Kind : std::uint8_t { kNull, kScalar, kSequence, kMapping };
  Kind Type = Kind::kNull;
  // An unquoted scalar without an explicit tag, typed by its text ("514" is a number); a quoted
  // one is always text.
  bool Plain = true;
  std::string Text;             // a scalar's text
  std::vector<YAMLNode> Items;  // a sequence's items; a mapping's keys and values alternating
  std::size_t Line = 0;         // 1-based, for messages

  bool IsNull() const { return Type == Kind::kNull; }
  std::size_t Size() const { return Type == Kind::kMapping ? Items.size() / 2 : Items.size(); }
};

struct YAMLLimits {
  // Below the depth at which yaml-cpp itself gives up (a little under 500 levels), so that a
  // deep document is refused with this reader's own message.
  std::size_t MaxDepth = 256;
  // Nodes after alias expansion; 0 allows four per input byte plus 100,000, which no document
  // reaches without aliases that multiply (an "alias bomb").
  std::size_t MaxNodes = 0;
};

// Every document of a multi-document stream, in order; an empty stream has none.
Expected<std::vector<YAMLNode>> ParseYAMLDocuments(std::string_view text,
                                                   const YAMLLimits& limits = {});

// The typed value of a scalar by YAML's core schema: null, booleans (true/True/TRUE, ...),
// integers (decimal, 0x, 0o), floats (.inf, .nan included); anything else, and every quoted
// scalar, is text.
Value ResolveYAMLScalar(const YAMLNode& node);

// A whole node as a JSON value; mapping keys become their text.
Value YAMLToValue(const YAMLNode& node);

// Block-style YAML of v, members in the order they are held, ending with a line feed.
std::string WriteYAML(const Value& v);

// Decodes a document onto a record; keys match exactly, unknown keys are ignored.
template <class T>
Expected<void> FromYAML(const YAMLNode& doc, T& into) {
  ReadContext c(Format::kYAML);
  return fields_detail::ReadAnyYAML(TypeOf<T>(), doc, &into, c);
}

// Decodes a text holding at most one document.
Expected<YAMLNode> ParseYAML(std::string_view text, const YAMLLimits& limits = {});
template <class T>
Expected<void> FromYAML(std::string_view text, T& into) {
  TRY_ASSIGN(const YAMLNode doc, ParseYAML(text));
  return FromYAML(doc, into);
}

// The record as YAML; with mask set every secret value is replaced by kMask.
template <class T>
std::string ToYAML(const T& v, bool mask = false) {
  return WriteYAML(ToValue(v, WriteOptions{.Fmt = Format::kYAML, .Mask = mask}));
}

}  // namespace base
