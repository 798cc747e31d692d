#include "lib/parquet/schema.h"

#include <algorithm>

#include "lib/parquet/format.h"

namespace parquet {
namespace {

// Deeper schemas than this are hostile: levels are small integers and rows recurse per level.
constexpr int kMaxDepth = 64;

struct Raw {
  const SchemaElement* e = nullptr;
  std::vector<Raw> children;
};

base::Error invalid(const std::string& what) {
  return base::Error("invalid schema: " + what, base::ErrorKind::kInvalid);
}

base::Expected<Raw> readTree(const std::vector<SchemaElement>& els, size_t& i, int depth) {
  if (depth > kMaxDepth) return invalid("nested too deeply");
  if (i >= els.size()) return invalid("more children than elements");
  Raw r{&els[i++], {}};
  const int32_t n = r.e->numChildren;
  if (n < 0) return invalid("negative child count");
  if (n > 0 && r.e->type) return invalid("a leaf with children");
  if (n == 0 && !r.e->type && depth > 0) return invalid("group without children");
  // Each child takes one element at least, so the count is checked before anything is made.
  if (static_cast<size_t>(n) > els.size() - i) return invalid("more children than elements");
  r.children.reserve(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    TRY_ASSIGN(Raw c, readTree(els, i, depth + 1));
    r.children.push_back(std::move(c));
  }
  return r;
}

bool isList(const SchemaElement& e) {
  return e.logical.kind == LogicalType::kList || e.converted == ConvertedType::kList;
}
bool isMap(const SchemaElement& e) {
  return e.logical.kind == LogicalType::kMap || e.converted == ConvertedType::kMap ||
         e.converted == ConvertedType::kMapKeyValue;
}
bool repeated(const Raw& r) { return r.e->repetition == Repetition::kRepeated; }

// Members in byte order of their names; of two with one name the later one stays.
void sortMembers(std::vector<Node>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Node& a, const Node& b) { return a.name < b.name; });
  std::vector<Node> kept;
  kept.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    kept.push_back(std::move(members[i]));
  }
  members = std::move(kept);
}

class Builder {
 public:
  explicit Builder(std::vector<Leaf>& leaves) : leaves_(leaves) {}

  // A node whose own repetition has already been counted by the caller when `asElement`.
  base::Expected<Node> Convert(const Raw& r, int def, int rep, bool asElement, int depth) {
    if (depth > kMaxDepth) return invalid("nested too deeply");
    const Repetition repn = r.e->repetition.value_or(Repetition::kRequired);
    if (!asElement && repn == Repetition::kRepeated) {
      // A repeated field without a list annotation: a required list of its values.
      Node list;
      list.kind = Node::kList;
      list.name = r.e->name;
      AppendJSONString(list.Key, list.name);
      list.Key += ':';
      list.defLevel = def;
      list.entryDef = def + 1;
      list.entryRep = rep + 1;
      list.firstLeaf = static_cast<int>(leaves_.size());
      TRY_ASSIGN(Node el, Convert(r, def + 1, rep + 1, true, depth + 1));
      list.children.push_back(std::move(el));
      list.endLeaf = static_cast<int>(leaves_.size());
      return list;
    }
    Node n;
    n.name = r.e->name;
    AppendJSONString(n.Key, n.name);
    n.Key += ':';
    n.nullable = !asElement && repn == Repetition::kOptional;
    if (n.nullable) ++def;
    n.defLevel = def;
    n.firstLeaf = static_cast<int>(leaves_.size());
    if (r.e->type) {
      n.kind = Node::kLeaf;
      leaves_.push_back(Leaf{r.e, def, rep});
    } else if (isList(*r.e) && r.children.size() == 1 && repeated(r.children[0])) {
      TRY(list(n, r, def, rep, depth));
    } else if (isMap(*r.e) && r.children.size() == 1 && repeated(r.children[0]) &&
               !r.children[0].e->type && !r.children[0].children.empty() &&
               r.children[0].children.size() <= 2) {
      TRY(map(n, r.children[0], def, rep, depth));
    } else {
      n.kind = Node::kStruct;
      for (const Raw& c : r.children) {
        TRY_ASSIGN(Node cn, Convert(c, def, rep, false, depth + 1));
        n.children.push_back(std::move(cn));
      }
      sortMembers(n.children);
    }
    n.endLeaf = static_cast<int>(leaves_.size());
    if (n.endLeaf == n.firstLeaf) return invalid("group without leaves");
    return n;
  }

 private:
  base::Expected<void> list(Node& n, const Raw& r, int def, int rep, int depth) {
    n.kind = Node::kList;
    n.entryDef = def + 1;
    n.entryRep = rep + 1;
    const Raw& entry = r.children[0];
    // The older ways of writing a list name the repeated field itself as the element: when it
    // is a leaf, a group of several fields, or a one-field group called "array" or
    // "<list>_tuple". Otherwise it is the standard three-level form.
    const bool entryIsElement = entry.e->type || entry.children.size() != 1 ||
                                entry.e->name == "array" || entry.e->name == r.e->name + "_tuple";
    if (entryIsElement) {
      TRY_ASSIGN(Node el, Convert(entry, def + 1, rep + 1, true, depth + 1));
      n.children.push_back(std::move(el));
    } else {
      TRY_ASSIGN(Node el, Convert(entry.children[0], def + 1, rep + 1, false, depth + 2));
      n.children.push_back(std::move(el));
    }
    return {};
  }

  base::Expected<void> map(Node& n, const Raw& entry, int def, int rep, int depth) {
    n.kind = Node::kMap;
    n.entryDef = def + 1;
    n.entryRep = rep + 1;
    for (const Raw& c : entry.children) {
      TRY_ASSIGN(Node cn, Convert(c, def + 1, rep + 1, false, depth + 2));
      n.children.push_back(std::move(cn));
    }
    return {};
  }

  std::vector<Leaf>& leaves_;
};

}  // namespace

base::Expected<Schema> BuildSchema(const std::vector<SchemaElement>& elements) {
  size_t i = 0;
  TRY_ASSIGN(const Raw root, readTree(elements, i, 0));
  Schema s;
  Builder b(s.leaves);
  s.root.kind = Node::kStruct;
  for (const Raw& c : root.children) {
    TRY_ASSIGN(Node n, b.Convert(c, 0, 0, false, 1));
    s.root.children.push_back(std::move(n));
  }
  s.root.endLeaf = static_cast<int>(s.leaves.size());
  sortMembers(s.root.children);
  return s;
}

}  // namespace parquet
