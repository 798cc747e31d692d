#include "lib/parquet/schema.h"

#include <algorithm>

#include "base/json.h"
#include "lib/parquet/format.h"

namespace parquet {
namespace {

// Deeper schemas than this are hostile: levels are small integers and rows recurse per level.
constexpr int kMaxDepth = 64;

struct Raw {
  const SchemaElement* e = nullptr;
  std::vector<Raw> Children;
};

base::Error invalid(const std::string& what) {
  return base::Error("invalid schema: " + what, base::ErrorKind::kInvalid);
}

base::Expected<Raw> readTree(const std::vector<SchemaElement>& els, size_t& i, int depth) {
  if (depth > kMaxDepth) return invalid("nested too deeply");
  if (i >= els.size()) return invalid("more children than elements");
  Raw r{&els[i++], {}};
  const int32_t n = r.e->NumChildren;
  if (n < 0) return invalid("negative child count");
  if (n > 0 && r.e->Type) return invalid("a leaf with children");
  if (n == 0 && !r.e->Type && depth > 0) return invalid("group without children");
  // Each child takes one element at least, so the count is checked before anything is made.
  if (static_cast<size_t>(n) > els.size() - i) return invalid("more children than elements");
  r.Children.reserve(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    TRY_ASSIGN(Raw c, readTree(els, i, depth + 1));
    r.Children.push_back(std::move(c));
  }
  return r;
}

bool isList(const SchemaElement& e) {
  return e.Logical.Kind == LogicalType::kList || e.Converted == ConvertedType::kList;
}
bool isMap(const SchemaElement& e) {
  return e.Logical.Kind == LogicalType::kMap || e.Converted == ConvertedType::kMap ||
         e.Converted == ConvertedType::kMapKeyValue;
}
bool repeated(const Raw& r) { return r.e->RepetitionType == Repetition::kRepeated; }

// Members in byte order of their names; of two with one name the later one stays.
void sortMembers(std::vector<Node>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Node& a, const Node& b) { return a.Name < b.Name; });
  std::vector<Node> kept;
  kept.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].Name == members[i].Name) continue;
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
    const Repetition repn = r.e->RepetitionType.value_or(Repetition::kRequired);
    if (!asElement && repn == Repetition::kRepeated) {
      // A repeated field without a list annotation: a required list of its values.
      Node list;
      list.Kind = Node::kList;
      list.Name = r.e->Name;
      base::AppendQuoted(list.Key, list.Name, base::Quoting::kJSONMinimal);
      list.Key += ':';
      list.DefLevel = def;
      list.EntryDef = def + 1;
      list.EntryRep = rep + 1;
      list.FirstLeaf = static_cast<int>(leaves_.size());
      TRY_ASSIGN(Node el, Convert(r, def + 1, rep + 1, true, depth + 1));
      list.Children.push_back(std::move(el));
      list.EndLeaf = static_cast<int>(leaves_.size());
      return list;
    }
    Node n;
    n.Name = r.e->Name;
    base::AppendQuoted(n.Key, n.Name, base::Quoting::kJSONMinimal);
    n.Key += ':';
    n.Nullable = !asElement && repn == Repetition::kOptional;
    if (n.Nullable) ++def;
    n.DefLevel = def;
    n.FirstLeaf = static_cast<int>(leaves_.size());
    if (r.e->Type) {
      n.Kind = Node::kLeaf;
      leaves_.push_back(Leaf{r.e, def, rep});
    } else if (isList(*r.e) && r.Children.size() == 1 && repeated(r.Children[0])) {
      TRY(list(n, r, def, rep, depth));
    } else if (isMap(*r.e) && r.Children.size() == 1 && repeated(r.Children[0]) &&
               !r.Children[0].e->Type && !r.Children[0].Children.empty() &&
               r.Children[0].Children.size() <= 2) {
      TRY(map(n, r.Children[0], def, rep, depth));
    } else {
      n.Kind = Node::kStruct;
      for (const Raw& c : r.Children) {
        TRY_ASSIGN(Node cn, Convert(c, def, rep, false, depth + 1));
        n.Children.push_back(std::move(cn));
      }
      sortMembers(n.Children);
    }
    n.EndLeaf = static_cast<int>(leaves_.size());
    if (n.EndLeaf == n.FirstLeaf) return invalid("group without leaves");
    return n;
  }

 private:
  base::Expected<void> list(Node& n, const Raw& r, int def, int rep, int depth) {
    n.Kind = Node::kList;
    n.EntryDef = def + 1;
    n.EntryRep = rep + 1;
    const Raw& entry = r.Children[0];
    // The older ways of writing a list name the repeated field itself as the element: when it
    // is a leaf, a group of several fields, or a one-field group called "array" or
    // "<list>_tuple". Otherwise it is the standard three-level form.
    const bool entryIsElement = entry.e->Type || entry.Children.size() != 1 ||
                                entry.e->Name == "array" || entry.e->Name == r.e->Name + "_tuple";
    if (entryIsElement) {
      TRY_ASSIGN(Node el, Convert(entry, def + 1, rep + 1, true, depth + 1));
      n.Children.push_back(std::move(el));
    } else {
      TRY_ASSIGN(Node el, Convert(entry.Children[0], def + 1, rep + 1, false, depth + 2));
      n.Children.push_back(std::move(el));
    }
    return {};
  }

  base::Expected<void> map(Node& n, const Raw& entry, int def, int rep, int depth) {
    n.Kind = Node::kMap;
    n.EntryDef = def + 1;
    n.EntryRep = rep + 1;
    for (const Raw& c : entry.Children) {
      TRY_ASSIGN(Node cn, Convert(c, def + 1, rep + 1, false, depth + 2));
      n.Children.push_back(std::move(cn));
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
  Builder b(s.Leaves);
  s.Root.Kind = Node::kStruct;
  for (const Raw& c : root.Children) {
    TRY_ASSIGN(Node n, b.Convert(c, 0, 0, false, 1));
    s.Root.Children.push_back(std::move(n));
  }
  s.Root.EndLeaf = static_cast<int>(s.Leaves.size());
  sortMembers(s.Root.Children);
  return s;
}

}  // namespace parquet
