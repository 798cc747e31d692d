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
  enum Shape { kLeaf, kStruct, kList, kMap };
  Shape Kind = kLeaf;
  std::string Name;
  std::string Key;  // the name as a JSON member name with its colon, written once per value
  // The value is null when its first leaf's definition level is below DefLevel (only when
  // nullable); a list or map is empty when that level is below EntryDef.
  bool Nullable = false;
  int DefLevel = 0;
  int EntryDef = 0;  // lists and maps: the level of their repeated entries
  int EntryRep = 0;  // lists and maps: the repetition level that starts another entry
  // Struct members in output order (sorted by name, later duplicates replacing earlier ones);
  // a list's one element; a map's key and, when it has one, its value.
  std::vector<Node> Children;
  int FirstLeaf = 0, EndLeaf = 0;  // the leaf columns below, in file order
};

struct Leaf {
  const SchemaElement* Element = nullptr;
  int MaxDef = 0, MaxRep = 0;
};

struct Schema {
  Node Root;  // a struct: the row
  std::vector<Leaf> Leaves;
};

base::Expected<Schema> BuildSchema(const std::vector<SchemaElement>& elements);

}  // namespace parquet
