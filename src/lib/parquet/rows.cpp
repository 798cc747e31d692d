#include "lib/parquet/rows.h"

#include <algorithm>

#include "base/json.h"
#include "lib/parquet/format.h"

namespace parquet {
namespace {

// How often a long row group looks at its context.
constexpr int64_t kRowsPerCheck = 1024;

struct Cursor {
  const ColumnData* Col = nullptr;
  int MaxDef = 0, MaxRep = 0;
  size_t Pos = 0, Value = 0;  // the next level entry, and the next defined value

  bool AtEnd() const { return Pos >= Col->Entries; }
  int Def() const { return MaxDef == 0 ? 0 : Col->Def[Pos]; }
  int Rep() const { return MaxRep == 0 ? 0 : Col->Rep[Pos]; }
};

class Assembler {
 public:
  Assembler(const Schema& s, std::vector<ColumnData>& cols, size_t budget, std::string& out)
      : out_(out), budget_(budget) {
    cursors_.resize(s.Leaves.size());
    for (size_t i = 0; i < s.Leaves.size(); ++i) {
      Cursor& c = cursors_[i];
      c.Col = &cols[i];
      c.MaxDef = s.Leaves[i].MaxDef;
      c.MaxRep = s.Leaves[i].MaxRep;
    }
  }

  // One row; false when the columns contradict each other or the output outgrows its budget.
  bool Row(const Node& root) {
    out_ += '{';
    bool first = true;
    for (const Node& f : root.Children) {
      Cursor& c = cursors_[f.FirstLeaf];
      if (c.AtEnd() || c.Rep() != 0) return false;
      if (!first) out_ += ',';
      first = false;
      out_ += f.Key;
      if (!value(f)) return false;
    }
    out_ += "}\n";
    return true;
  }

  bool OverBudget() const { return overBudget_; }

  // True when every column of the row was read to its end.
  bool Finished(const Node& root) const {
    for (const Node& f : root.Children) {
      for (int l = f.FirstLeaf; l < f.EndLeaf; ++l) {
        if (!cursors_[l].AtEnd()) return false;
      }
    }
    return true;
  }

 private:
  // Every column below a null or empty value holds one entry for it.
  bool skip(const Node& n) {
    for (int l = n.FirstLeaf; l < n.EndLeaf; ++l) {
      Cursor& c = cursors_[l];
      if (c.AtEnd()) return false;
      if (c.Def() == c.MaxDef) ++c.Value;
      ++c.Pos;
    }
    return true;
  }

  bool value(const Node& n) {
    Cursor& c = cursors_[n.FirstLeaf];
    if (c.AtEnd()) return false;
    const int d = c.Def();
    if (n.Nullable && d < n.DefLevel) {
      out_ += "null";
      return skip(n);
    }
    switch (n.Kind) {
      case Node::kLeaf:
        if (d == c.MaxDef) {
          if (c.Value >= c.Col->Values.Size()) return false;
          out_ += c.Col->Values.At(c.Value++);
        } else {
          out_ += "null";
        }
        ++c.Pos;
        return true;
      case Node::kStruct: {
        out_ += '{';
        bool first = true;
        for (const Node& m : n.Children) {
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

  // A map with a value column is an object keyed by the keys' text, members sorted by name like
  // every object we write; a list, or a map written without values, is an array.
  bool entries(const Node& n, int d) {
    const bool object = n.Kind == Node::kMap && n.Children.size() == 2;
    if (d < n.EntryDef) {
      out_ += object ? "{}" : "[]";
      return skip(n);
    }
    out_ += object ? '{' : '[';
    Cursor& c = cursors_[n.FirstLeaf];
    std::vector<Member> members;
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
      if (object) {
        const size_t at = out_.size();
        if (!value(n.Children[0])) return false;
        if (out_[at] != '"') {  // other keys become the member's name as their JSON text
          const std::string text = out_.substr(at);
          out_.resize(at);
          base::AppendQuoted(out_, text, base::Quoting::kJSONMinimal);
        }
        const size_t colon = out_.size();
        out_ += ':';
        if (!value(n.Children[1])) return false;
        members.push_back(Member{at, colon, out_.size()});
      } else if (!value(n.Children[0])) {
        return false;
      }
      // One row can repeat a long member name for every entry a few bytes of runs stand for.
      if (out_.size() > budget_) {
        overBudget_ = true;
        return false;
      }
      if (c.AtEnd() || c.Rep() != n.EntryRep) break;
    }
    if (members.size() > 1) sortMembers(members);
    out_ += object ? '}' : ']';
    return true;
  }

  // Where one member of a map's object lies in the output: its name, then ':' and its value.
  struct Member {
    size_t Begin, Colon, End;
  };

  std::string_view name(const Member& m) const {
    return std::string_view(out_).substr(m.Begin, m.Colon - m.Begin);
  }

  // Rewrites the members (written in stored order, separated by commas) in order of their names;
  // of equal names the first stays first.
  void sortMembers(std::vector<Member>& members) {
    const auto less = [&](const Member& a, const Member& b) { return name(a) < name(b); };
    if (std::is_sorted(members.begin(), members.end(), less)) return;
    std::stable_sort(members.begin(), members.end(), less);
    const size_t begin =
        std::min_element(members.begin(), members.end(), [](const Member& a, const Member& b) {
          return a.Begin < b.Begin;
        })->Begin;
    std::string sorted;
    sorted.reserve(out_.size() - begin);
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) sorted += ',';
      sorted.append(out_, members[i].Begin, members[i].End - members[i].Begin);
    }
    out_.replace(begin, out_.size() - begin, sorted);
  }

  std::string& out_;
  const size_t budget_;
  bool overBudget_ = false;
  std::vector<Cursor> cursors_;
};

}  // namespace

base::Expected<void> AppendRows(const base::Context& ctx, const Schema& schema,
                                std::vector<ColumnData>& columns, int64_t numRows, size_t budget,
                                std::string& out) {
  const auto bad = [] {
    return base::Error("columns do not agree with each other or with the row count",
                       base::ErrorKind::kInvalid);
  };
  Assembler a(schema, columns, budget, out);
  for (int64_t r = 0; r < numRows; ++r) {
    if (r % kRowsPerCheck == 0 && ctx.Done()) return *ctx.Err();
    if (out.size() > budget) return OverBudget(budget);
    if (!a.Row(schema.Root)) return a.OverBudget() ? OverBudget(budget) : bad();
  }
  if (out.size() > budget) return OverBudget(budget);
  if (!a.Finished(schema.Root)) return bad();
  return {};
}

}  // namespace parquet
