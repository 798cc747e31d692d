#include "base/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <sstream>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace base {
namespace {

// Builds the node tree straight from the parser's events, in the one pass that also counts
// the documents: yaml-cpp's own tree costs several times the memory of ours, and was a second
// pass over the text. Aliases are expanded here, where an alias bomb would explode, so the node
// count is bounded; so is the depth, though the text was checked already.
class TreeBuilder final : public YAML::EventHandler {
 public:
  // Ends the parse from inside a callback with the error.
  struct Abort {
    Error Err;
  };

  TreeBuilder(const YAMLLimits& limits, std::size_t inputSize) : maxDepth_(limits.MaxDepth) {
    maxNodes_ = limits.MaxNodes != 0 ? limits.MaxNodes : inputSize * 4 + 100000;
  }

  std::vector<YAMLNode>& Docs() { return docs_; }

  void OnDocumentStart(const YAML::Mark&) override {
    docs_.emplace_back();
    anchors_.clear();  // anchors are numbered afresh in every document
    root_ = true;
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YAMLNode& n = add(mark, 1);
    n.Type = YAMLNode::Kind::kNull;
    keep(anchor, n);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YAMLNode& n = add(mark, 1);
    n.Type = YAMLNode::Kind::kScalar;
    n.Text = value;
    // "?" marks a plain scalar without a tag; quoted scalars carry "!", and an explicit !!str
    // makes text as quoting does.
    n.Plain = tag == "?" || (tag != "!" && tag != "tag:yaml.org,2002:str");
    keep(anchor, n);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end())
      throw Abort{Error("yaml: an alias names no anchor", ErrorKind::kInvalid)};
    YAMLNode copy = it->second.Node;
    add(mark, it->second.Count) = std::move(copy);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, YAMLNode::Kind::kSequence, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, YAMLNode::Kind::kMapping, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Anchored {
    YAMLNode Node;
    std::size_t Count;  // nodes in it, for the bound when it is repeated
  };
  struct Open {
    YAMLNode* Node;
    YAML::anchor_t Anchor;
    std::size_t NodesBefore;
  };

  // The next node of the document: its root, or the next item of the open collection.
  YAMLNode& add(const YAML::Mark& mark, std::size_t count) {
    nodes_ += count;
    if (nodes_ > maxNodes_) {
      throw Abort{Errorf("yaml: the document expands to more than {} nodes (aliases that "
                         "repeat too often?)",
                         maxNodes_)
                      .WithKind(ErrorKind::kInvalid)};
    }
    if (open_.size() > maxDepth_) {
      throw Abort{Errorf("yaml: line {}: nesting deeper than {}", mark.line + 1, maxDepth_)
                      .WithKind(ErrorKind::kInvalid)};
    }
    YAMLNode* n = nullptr;
    if (open_.empty()) {
      if (!root_) throw Abort{Error("yaml: malformed document", ErrorKind::kInvalid)};
      root_ = false;
      n = &docs_.back();
    } else {
      n = &open_.back().Node->Items.emplace_back();
    }
    n->Line = static_cast<std::size_t>(mark.line + 1);
    return *n;
  }

  void open(const YAML::Mark& mark, YAMLNode::Kind kind, YAML::anchor_t anchor) {
    const std::size_t before = nodes_;
    YAMLNode& n = add(mark, 1);
    n.Type = kind;
    open_.push_back({&n, anchor, before});
  }

  void close() {
    const Open o = open_.back();
    open_.pop_back();
    if (o.Anchor != YAML::NullAnchor) anchors_[o.Anchor] = {*o.Node, nodes_ - o.NodesBefore};
  }

  void keep(YAML::anchor_t anchor, const YAMLNode& n) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {n, 1};
  }

  std::size_t maxDepth_;
  std::size_t maxNodes_;
  std::size_t nodes_ = 0;
  bool root_ = false;
  std::vector<YAMLNode> docs_;
  // Items are added only to the innermost open collection, so the pointers stay valid.
  std::vector<Open> open_;
  std::map<YAML::anchor_t, Anchored> anchors_;
};

bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char ch : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(ch)) != 0
                               : (ch >= '0' && ch < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

std::optional<Value> resolveInteger(std::string_view s) {
  std::string_view digits = s;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) digits.remove_prefix(1);
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    if (s.size() != digits.size()) return std::nullopt;  // no sign on 0x and 0o
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (!isDigits(digits, base)) return std::nullopt;
  std::uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ec != std::errc()) {
    // Beyond 64 bits: a double, as in JSON.
    double d = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), d);
    return Value(negative ? -d : d);
  }
  if (!negative) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Value(static_cast<std::int64_t>(u));
    }
    return Value(u);
  }
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return Value(static_cast<std::int64_t>(0 - u));
  }
  return Value(-static_cast<double>(u));
}

bool isFloatText(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

std::optional<Value> resolveFloat(std::string_view s) {
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == inf) return Value(std::numeric_limits<double>::infinity());
  }
  for (std::string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == inf) return Value(-std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  if (!isFloatText(s)) return std::nullopt;
  std::string_view t = s;
  if (t[0] == '+') t.remove_prefix(1);
  double d = 0;
  std::from_chars(t.data(), t.data() + t.size(), d);
  return Value(d);
}

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// ---- writing -------------------------------------------------------------------------------

// Words that other YAML readers (1.1) take as booleans, so text holding them is quoted too.
bool isOldBoolWord(std::string_view s) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On",
                             "ON", "off", "Off", "OFF"}) {
    if (s == w) return true;
  }
  return false;
}

bool needsQuotes(std::string_view s) {
  // "<<" merges mappings and "=" is a value of its own to YAML 1.1 readers.
  if (s.empty() || isOldBoolWord(s) || s == "<<" || s == "=") return true;
  YAMLNode probe{.Type = YAMLNode::Kind::kScalar, .Plain = true, .Text = std::string(s)};
  if (isNullWord(s) || !ResolveYAMLScalar(probe).is_string()) return true;
  const unsigned char first = static_cast<unsigned char>(s.front());
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`. ").find(static_cast<char>(first)) !=
          std::string_view::npos ||
      std::isdigit(first) || first == '+') {
    return true;
  }
  if (s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return true;
  }
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7F) return true;
  }
  // Line breaks to YAML 1.1 (NEL, LS, PS) and the byte-order mark, which quoting escapes.
  for (std::string_view special : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF"}) {
    if (s.find(special) != std::string_view::npos) return true;
  }
  return false;
}

void appendScalar(std::string& out, const Value& v) {
  if (v.is_string()) {
    const std::string_view s = v.get_string();
    if (needsQuotes(s)) {
      AppendQuoted(out, s, Quoting::kYAML);
    } else {
      out += s;
    }
  } else if (v.is_double() && std::isinf(v.get_double())) {
    out += v.get_double() > 0 ? ".inf" : "-.inf";
  } else if (v.is_double() && std::isnan(v.get_double())) {
    out += ".nan";
  } else {
    AppendJSON(out, v);
  }
}

bool isEmptyContainer(const Value& v) {
  return (v.is_object() && v.get_object().empty()) || (v.is_array() && v.get_array().empty());
}

void emit(std::string& out, const Value& v, std::size_t indent);

// A sequence item or mapping value that is itself a non-empty container goes on the lines
// below; an item's first line starts right after its "- ".
void emitItem(std::string& out, const Value& v, std::size_t indent) {
  if (!(v.is_object() || v.is_array()) || isEmptyContainer(v)) {
    out.append(indent, ' ');
    out += "- ";
    if (isEmptyContainer(v)) {
      out += v.is_object() ? "{}" : "[]";
    } else {
      appendScalar(out, v);
    }
    out += '\n';
    return;
  }
  std::string inner;
  emit(inner, v, indent + 2);
  inner.replace(indent, 2, "- ");
  out += inner;
}

void emit(std::string& out, const Value& v, std::size_t indent) {
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      out.append(indent, ' ');
      appendScalar(out, Value(kv.key()));
      out += ':';
      const Value& e = kv.value();
      if (isEmptyContainer(e)) {
        out += e.is_object() ? " {}\n" : " []\n";
      } else if (e.is_object() || e.is_array()) {
        out += '\n';
        emit(out, e, indent + 2);
      } else {
        out += ' ';
        appendScalar(out, e);
        out += '\n';
      }
    }
  } else if (v.is_array()) {
    for (const Value& e : v.get_array()) emitItem(out, e, indent);
  } else {
    out.append(indent, ' ');
    appendScalar(out, v);
    out += '\n';
  }
}

// yaml-cpp's scanner keeps every token of an open flow collection queued, so a long run of
// "[" takes hundreds of bytes of memory per input byte before its own depth guard answers with
// a bare "bad file". The nesting is therefore estimated on the text first. The estimate follows
// what opens a level: flow brackets, block collections by their indentation, and the compact
// "- " and "? " forms that open one on the same line; quoted and block scalars and comments
// open none.
class NestingCheck {
 public:
  explicit NestingCheck(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  Expected<void> Run(std::string_view text) {
    std::size_t line = 0;
    for (std::size_t pos = 0; pos <= text.size();) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      ++line;
      std::string_view s = text.substr(pos, end - pos);
      if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
      if (!scanLine(s)) {
        if (flowEntries_ > kMaxFlowEntries) {
          return Errorf("yaml: line {}: a flow collection of more than {} entries", line,
                        kMaxFlowEntries)
              .WithKind(ErrorKind::kInvalid);
        }
        return Errorf("yaml: line {}: nesting deeper than {}", line, maxDepth_)
            .WithKind(ErrorKind::kInvalid);
      }
      pos = end + 1;
    }
    return {};
  }

 private:
  enum class Block : std::uint8_t { kMap, kSeq };
  struct Open {
    std::size_t Col;
    Block Kind;
  };

  bool tooDeep() const { return blocks_.size() + flow_ > maxDepth_; }

  // Closes the block collections that a node at column col leaves, then opens one of kind at
  // col unless it continues the collection already open there.
  bool openBlock(std::size_t col, Block kind) {
    while (!blocks_.empty() && blocks_.back().Col > col) blocks_.pop_back();
    // A sequence may sit at its parent key's column; a key there ends that sequence.
    if (kind == Block::kMap && !blocks_.empty() && blocks_.back().Col == col &&
        blocks_.back().Kind == Block::kSeq) {
      blocks_.pop_back();
    }
    if (blocks_.empty() || blocks_.back().Col != col || blocks_.back().Kind != kind) {
      blocks_.push_back({col, kind});
    }
    return !tooDeep();
  }

  // Whether s[i] starts a mapping key: a plain run up to ": " or ":" at the end.
  static bool isKey(std::string_view s, std::size_t i) {
    for (std::size_t j = i; j < s.size(); ++j) {
      if (s[j] == ':' && (j + 1 == s.size() || s[j + 1] == ' ')) return j > i;
      if (s[j] == '#' && j > i && s[j - 1] == ' ') return false;
    }
    return false;
  }

  bool scanLine(std::string_view s) {
    std::size_t i = 0;
    if (quote_ != 0) {
      i = skipQuoted(s, 0);
      if (quote_ != 0) return true;
    } else if (flow_ == 0) {
      std::size_t col = 0;
      while (col < s.size() && s[col] == ' ') ++col;
      if (col == s.size() || s[col] == '#') return true;           // blank or comment only
      if (blockScalarCol_ && col > *blockScalarCol_) return true;  // a block scalar's text
      blockScalarCol_.reset();
      if (col == 0 && (s.starts_with("---") || s.starts_with("..."))) {
        blocks_.clear();
        i = 3;
      } else if (col == 0 && s[0] == '%') {
        return true;  // a directive
      } else {
        i = col;
        if (!blockNode(s, i)) return false;
      }
    }
    return flowRest(s, i);
  }

  // The block structure that opens at s[i]: compact entries and keys, each a level.
  bool blockNode(std::string_view s, std::size_t& i) {
    while (i < s.size()) {
      const bool indicator = (s[i] == '-' || s[i] == '?') && (i + 1 == s.size() || s[i + 1] == ' ');
      if (indicator) {
        if (!openBlock(i, s[i] == '-' ? Block::kSeq : Block::kMap)) return false;
        ++i;
        while (i < s.size() && s[i] == ' ') ++i;
        continue;
      }
      if (isKey(s, i)) {
        if (!openBlock(i, Block::kMap)) return false;
        const std::size_t keyCol = i;
        i = s.find(':', i) + 1;  // a key with a colon inside is rare enough to misjudge
        while (i < s.size() && s[i] == ' ') ++i;
        if (i < s.size() && (s[i] == '|' || s[i] == '>')) blockScalarCol_ = keyCol;
        // A value on the key's line is a scalar or a flow collection: no block opens there.
        return true;
      }
      if (s[i] == '|' || s[i] == '>') blockScalarCol_ = blocks_.empty() ? 0 : blocks_.back().Col;
      return true;
    }
    return true;
  }

  // The rest of the line from s[i]: flow brackets and quoted scalars.
  bool flowRest(std::string_view s, std::size_t i) {
    bool nodeStart = true;  // at a place where a flow collection or a quoted scalar may begin
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '#' && (i == 0 || s[i - 1] == ' ')) return true;
      if (c == ' ') continue;
      if (nodeStart && (c == '"' || c == '\'')) {
        quote_ = c;
        i = skipQuoted(s, i + 1);
        if (quote_ != 0) return true;
        --i;
        nodeStart = false;
        continue;
      }
      if ((c == '[' || c == '{') && (nodeStart || flow_ > 0)) {
        ++flow_;
        if (tooDeep()) return false;
        nodeStart = true;
        continue;
      }
      if ((c == ']' || c == '}') && flow_ > 0) {
        if (--flow_ == 0) flowEntries_ = 0;
        nodeStart = false;
        continue;
      }
      if (flow_ > 0 && c == ',' && ++flowEntries_ > kMaxFlowEntries) return false;
      nodeStart = flow_ > 0 && (c == ',' || c == ':' || c == '?' || c == '-');
    }
    return true;
  }

  // Past the end of the quoted scalar open in quote_ from s[i]; quote_ is cleared when it ends.
  std::size_t skipQuoted(std::string_view s, std::size_t i) {
    for (; i < s.size(); ++i) {
      if (quote_ == '"' && s[i] == '\\') {
        ++i;
      } else if (s[i] == quote_) {
        if (quote_ == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
          ++i;
          continue;
        }
        quote_ = 0;
        return i + 1;
      }
    }
    return i;
  }

  // yaml-cpp holds every token of an outermost flow collection until it closes, some 350 bytes
  // each: a 4 MiB "[1,1,...]" took 730 MB. The bound keeps that to tens of megabytes, far
  // beyond what a hand-written flow collection holds.
  static constexpr std::size_t kMaxFlowEntries = 100000;

  std::size_t maxDepth_;
  std::vector<Open> blocks_;
  std::size_t flow_ = 0;
  std::size_t flowEntries_ = 0;  // commas in the outermost open flow collection
  char quote_ = 0;
  std::optional<std::size_t> blockScalarCol_;
};

// The document markers at the start of a line ("---" and "..."). A stream holds at most one
// document more than it has markers, and yaml-cpp's document loop can spin for ever on some
// malformed streams, handing out empty documents without consuming input.
std::size_t documentMarkers(std::string_view text) {
  std::size_t markers = 0;
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if ((i == 0 || text[i - 1] == '\n') &&
        (text.compare(i, 3, "---") == 0 || text.compare(i, 3, "...") == 0)) {
      ++markers;
    }
  }
  return markers;
}

}  // namespace

Expected<std::vector<YAMLNode>> ParseYAMLDocuments(std::string_view text,
                                                   const YAMLLimits& limits) {
  TRY(NestingCheck(limits.MaxDepth).Run(text));
  const std::size_t maxDocs = documentMarkers(text) + 1;
  TreeBuilder builder(limits, text.size());
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
      if (builder.Docs().size() > maxDocs) {
        return Error("yaml: malformed document stream", ErrorKind::kInvalid);
      }
    }
  } catch (const TreeBuilder::Abort& a) {
    return a.Err;
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: {}", e.what()).WithKind(ErrorKind::kInvalid);
  }
  return std::move(builder.Docs());
}

Expected<YAMLNode> ParseYAML(std::string_view text, const YAMLLimits& limits) {
  TRY_ASSIGN(std::vector<YAMLNode> docs, ParseYAMLDocuments(text, limits));
  if (docs.size() > 1) return Error("yaml: more than one document", ErrorKind::kInvalid);
  if (docs.empty()) return YAMLNode{};
  return std::move(docs.front());
}

Value ResolveYAMLScalar(const YAMLNode& node) {
  if (node.Type == YAMLNode::Kind::kNull) return nullptr;
  if (!node.Plain) return Value(node.Text);
  const std::string_view s = node.Text;
  if (isNullWord(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto i = resolveInteger(s)) return std::move(*i);
  if (auto f = resolveFloat(s)) return std::move(*f);
  return Value(node.Text);
}

Value YAMLToValue(const YAMLNode& node) {
  switch (node.Type) {
    case YAMLNode::Kind::kNull:
      return nullptr;
    case YAMLNode::Kind::kScalar:
      return ResolveYAMLScalar(node);
    case YAMLNode::Kind::kSequence: {
      Array a;
      a.reserve(node.Items.size());
      for (const YAMLNode& e : node.Items) a.push_back(YAMLToValue(e));
      return a;
    }
    case YAMLNode::Kind::kMapping: {
      Object o;
      for (std::size_t i = 0; i + 1 < node.Items.size(); i += 2) {
        o[node.Items[i].Text] = YAMLToValue(node.Items[i + 1]);
      }
      return o;
    }
  }
  return nullptr;
}

std::string WriteYAML(const Value& v) {
  std::string out;
  if (isEmptyContainer(v)) return v.is_object() ? "{}\n" : "[]\n";
  emit(out, v, 0);
  return out;
}

}  // namespace base
