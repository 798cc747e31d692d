// The file's flat schema as a tree of JSON shapes: structs, lists, maps and leaf columns, with
// the definition and repetition levels at which each is present or repeats. Every legacy way of
// writing lists and maps is resolved here, so that assembling rows knows only these four shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.h"
#include "lib/parquet/metadata.h"

namespace parquet {

struct Node {
  enum Kind { kLeaf, kStruct, kList, kMap };
  Kind kind = kLeaf;
  std::string name;
  std::string Key;  // the name as a JSON member name with its colon, written once per value
  // The value is null when its first leaf's definition level is below defLevel (only when
  // nullable); a list or map is empty when that level is below entryDef.
  bool nullable = false;
  int defLevel = 0;
  int entryDef = 0;  // lists and maps: the level of their repeated entries
  int entryRep = 0;  // lists and maps: the repetition level that starts another entry
  // Struct members in output order (sorted by name, later duplicates replacing earlier ones);
  // a list's one element; a map's key and, when it has one, its value.
  std::vector<Node> children;
  int firstLeaf = 0, endLeaf = 0;  // the leaf columns below, in file order
};

struct Leaf {
  const SchemaElement* element = nullptr;
  int maxDef = 0, maxRep = 0;
};

struct Schema {
  Node root;  // a struct: the row
  std::vector<Leaf> leaves;
};

base::Expected<Schema> BuildSchema(const std::vector<SchemaElement>& elements);

}  // namespace parquet
