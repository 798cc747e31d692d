#include "lib/parquet/rows.h"

#include "lib/parquet/format.h"

namespace parquet {
namespace {

// How often a long row group looks at its context.
constexpr int64_t kRowsPerCheck = 1024;

struct Cursor {
  const ColumnData* col = nullptr;
  int maxDef = 0, maxRep = 0;
  size_t pos = 0, value = 0;

  bool AtEnd() const { return pos >= col->Entries; }
  int Def() const { return maxDef == 0 ? 0 : col->Def[pos]; }
  int Rep() const { return maxRep == 0 ? 0 : col->Rep[pos]; }
};

class Assembler {
 public:
  Assembler(const Schema& s, std::vector<ColumnData>& cols, std::string& out) : out_(out) {
    cursors_.resize(s.leaves.size());
    for (size_t i = 0; i < s.leaves.size(); ++i) {
      Cursor& c = cursors_[i];
      c.col = &cols[i];
      c.maxDef = s.leaves[i].maxDef;
      c.maxRep = s.leaves[i].maxRep;
    }
  }

  // One row; false when the columns contradict each other.
  bool Row(const Node& root) {
    out_ += '{';
    bool first = true;
    for (const Node& f : root.children) {
      Cursor& c = cursors_[f.firstLeaf];
      if (c.AtEnd() || c.Rep() != 0) return false;
      if (!first) out_ += ',';
      first = false;
      out_ += f.Key;
      if (!value(f)) return false;
    }
    out_ += "}\n";
    return true;
  }

  // True when every column of the row was read to its end.
  bool Finished(const Node& root) const {
    for (const Node& f : root.children) {
      for (int l = f.firstLeaf; l < f.endLeaf; ++l) {
        if (!cursors_[l].AtEnd()) return false;
      }
    }
    return true;
  }

 private:
  // Every column below a null or empty value holds one entry for it.
  bool skip(const Node& n) {
    for (int l = n.firstLeaf; l < n.endLeaf; ++l) {
      Cursor& c = cursors_[l];
      if (c.AtEnd()) return false;
      if (c.Def() == c.maxDef) ++c.value;
      ++c.pos;
    }
    return true;
  }

  bool value(const Node& n) {
    Cursor& c = cursors_[n.firstLeaf];
    if (c.AtEnd()) return false;
    const int d = c.Def();
    if (n.nullable && d < n.defLevel) {
      out_ += "null";
      return skip(n);
    }
    switch (n.kind) {
      case Node::kLeaf:
        if (d == c.maxDef) {
          if (c.value >= c.col->Values.Size()) return false;
          out_ += c.col->Values.At(c.value++);
        } else {
          out_ += "null";
        }
        ++c.pos;
        return true;
      case Node::kStruct: {
        out_ += '{';
        bool first = true;
        for (const Node& m : n.children) {
          if (!first) out_ += ',';
          first = false;
          out_ += m.Key;
          if (!value(m)) return false;
        }
        out_ += '}';
        return true;
      }
      case Node::kList:
      case Node::kMap:
        return entries(n, d);
    }
    return false;
  }

  // A map with a value column is an object keyed by the keys' text; a list, or a map written
  // without values, is an array.
  bool entries(const Node& n, int d) {
    const bool object = n.kind == Node::kMap && n.children.size() == 2;
    if (d < n.entryDef) {
      out_ += object ? "{}" : "[]";
      return skip(n);
    }
    out_ += object ? '{' : '[';
    Cursor& c = cursors_[n.firstLeaf];
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
      if (object) {
        const size_t at = out_.size();
        if (!value(n.children[0])) return false;
        if (out_[at] != '"') {  // other keys become the member's name as their JSON text
          const std::string text = out_.substr(at);
          out_.resize(at);
          AppendJSONString(out_, text);
        }
        out_ += ':';
        if (!value(n.children[1])) return false;
      } else if (!value(n.children[0])) {
        return false;
      }
      if (c.AtEnd() || c.Rep() != n.entryRep) break;
    }
    out_ += object ? '}' : ']';
    return true;
  }

  std::string& out_;
  std::vector<Cursor> cursors_;
};

}  // namespace

base::Expected<void> AppendRows(const base::Context& ctx, const Schema& schema,
                                std::vector<ColumnData>& columns, int64_t numRows,
                                std::string& out) {
  const auto bad = [] {
    return base::Error("columns do not agree with each other or with the row count",
                       base::ErrorKind::kInvalid);
  };
  Assembler a(schema, columns, out);
  for (int64_t r = 0; r < numRows; ++r) {
    if (r % kRowsPerCheck == 0 && ctx.Done()) return *ctx.Err();
    if (!a.Row(schema.root)) return bad();
  }
  if (!a.Finished(schema.root)) return bad();
  return {};
}

}  // namespace parquet
