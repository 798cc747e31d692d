// A recursive-descent reader over a small lexer. Only what a caller inspects is kept; values are
// checked for their syntax and dropped, except an argument that is exactly one variable.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/graphql/graphql.h"

namespace graphql {
namespace {

enum class Tok { kEnd, kPunct, kName, kInt, kFloat, kString, kBlockString };

// Text is a view into the document being parsed, so a token is usable only while that text lives.
// A default token means the end of the document.
struct Token {
  Tok Kind = Tok::kEnd;
  std::string_view Text;  // the punctuator, name or literal as written
  int Line = 1, Column = 1;
};

bool NameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool NameChar(char c) { return NameStart(c) || Digit(c); }
bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : in_(text) {
    // The line start moves along with the position, so the first character after the mark is still
    // in column 1.
    if (in_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = col0_ = 3;  // a byte-order mark is ignored
  }

  // The next token, or an error text.
  base::Expected<Token> Next() {
    skipIgnored();
    Token t;
    t.Line = line_;
    // Columns count bytes from 1, not characters: a two-byte character in a comment or string
    // moves later columns by two.
    t.Column = static_cast<int>(pos_ - col0_) + 1;
    // At the end the token goes out as kEnd with its position set, so errors about a missing part
    // can still point somewhere.
    if (pos_ >= in_.size()) return t;
    const size_t start = pos_;
    const char c = in_[pos_];
    // substr shortens itself near the end of the input, so looking three bytes ahead needs no
    // bounds check. A single dot matches nothing here and ends as an unexpected character.
    if (in_.substr(pos_, 3) == "...") {
      pos_ += 3;
      return token(t, Tok::kPunct, start);
    }
    if (std::string_view("!$&()=:@[]{|}").find(c) != std::string_view::npos) {
      ++pos_;
      return token(t, Tok::kPunct, start);
    }
    if (NameStart(c)) {
      while (pos_ < in_.size() && NameChar(in_[pos_])) ++pos_;
      return token(t, Tok::kName, start);
    }
    if (c == '-' || Digit(c)) return number(t, start);
    // Must be tested before the plain quote, or the opening of a block string would be read as an
    // empty string followed by a stray quote.
    if (in_.substr(pos_, 3) == "\"\"\"") return blockString(t, start);
    if (c == '"') return string(t, start);
    return fail(t, fmt::format("unexpected character {}", Shown(in_.substr(pos_, 1))));
  }

  static std::string Shown(std::string_view s) {
    std::string out = "\"";
    // Escaping all bytes outside printable ASCII keeps the message valid text even when the cut
    // after 24 bytes falls inside a multi-byte character.
    for (unsigned char c : s.substr(0, 24)) {
      if (c < 0x20 || c >= 0x7F) {
        out += fmt::format("\\x{:02X}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + (s.size() > 24 ? "...\"" : "\"");
  }

 private:
  base::Expected<Token> token(Token t, Tok kind, size_t start) {
    t.Kind = kind;
    t.Text = in_.substr(start, pos_ - start);
    return t;
  }
  base::Error fail(const Token& at, const std::string& what) const {
    return base::Error(fmt::format("line {}, column {}: {}", at.Line, at.Column, what),
                       base::ErrorKind::kInvalid);
  }
  // Call it only once pos_ is past the line break, since the current position becomes column 1 of
  // the new line.
  void newLine() {
    ++line_;
    col0_ = pos_;
  }
  void skipIgnored() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      // Commas count as blank space, which is why the parser's loops over arguments, variables and
      // list items look for no separator: [1,2] and [1 2] read the same.
      if (c == ' ' || c == '\t' || c == ',') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        newLine();
      } else if (c == '\r') {
        ++pos_;
        // CR LF is taken as one line break; counting both would double the line numbers of such
        // files.
        if (pos_ < in_.size() && in_[pos_] == '\n') ++pos_;
        newLine();
      } else if (c == '#') {
        while (pos_ < in_.size() && in_[pos_] != '\n' && in_[pos_] != '\r') ++pos_;
      } else if (in_.substr(pos_, 3) == "\xEF\xBB\xBF") {
        pos_ += 3;
      } else {
        return;
      }
    }
  }
  base::Expected<Token> number(Token t, size_t start) {
    bool isFloat = false;
    if (in_[pos_] == '-') ++pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < in_.size() && Digit(in_[pos_])) ++pos_;
      return pos_ - from;
    };
    const size_t first = pos_;
    if (digits() == 0) return fail(t, "expected a digit after \"-\"");
    // A single 0 passes, as in 0, -0 or 0.5, while 01 is refused.
    if (in_[first] == '0' && pos_ - first > 1) return fail(t, "a number may not start with 0");
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      isFloat = true;
      if (digits() == 0) return fail(t, "expected a digit after \".\"");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      isFloat = true;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail(t, "expected a digit in the exponent");
    }
    // A number must not run into a name or a second dot: 12ab and 1.2.3 are errors, not two
    // tokens. The text shown includes the offending character.
    if (pos_ < in_.size() && (NameStart(in_[pos_]) || in_[pos_] == '.')) {
      return fail(t, fmt::format("invalid number {}", Shown(in_.substr(start, pos_ - start + 1))));
    }
    return token(t, isFloat ? Tok::kFloat : Tok::kInt, start);
  }
  base::Expected<Token> string(Token t, size_t start) {
    ++pos_;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return token(t, Tok::kString, start);
      }
      // A plain string may not span lines, so a forgotten quote is reported where the string began
      // instead of swallowing the rest of the document.
      if (c == '\n' || c == '\r') break;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= in_.size()) break;
      const char e = in_[pos_ + 1];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        pos_ += 2;
      } else if (e == 'u') {
        pos_ += 2;
        if (pos_ < in_.size() && in_[pos_] == '{') {  // \u{1F600}
          // from marks the first digit after the brace; at most eight digits are taken, and an
          // empty pair of braces is refused.
          const size_t from = ++pos_;
          while (pos_ < in_.size() && HexDigit(in_[pos_]) && pos_ - from < 8) ++pos_;
          if (pos_ == from || pos_ >= in_.size() || in_[pos_] != '}') {
            return fail(t, "invalid unicode escape in a string");
          }
          ++pos_;
        } else {
          // The fixed form needs exactly four digits; pos_ advances with i and ends just after the
          // fourth.
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= in_.size() || !HexDigit(in_[pos_])) {
              return fail(t, "invalid unicode escape in a string");
            }
          }
        }
      } else {
        return fail(t, fmt::format("invalid escape {} in a string", Shown(in_.substr(pos_, 2))));
      }
    }
    return fail(t, "unterminated string");
  }
  base::Expected<Token> blockString(Token t, size_t start) {
    pos_ += 3;
    while (pos_ < in_.size()) {
      // An escaped triple quote is tested first, as its last three bytes would otherwise close the
      // string.
      if (in_.substr(pos_, 4) == "\\\"\"\"") {
        pos_ += 4;
      } else if (in_.substr(pos_, 3) == "\"\"\"") {
        pos_ += 3;
        return token(t, Tok::kBlockString, start);
      } else if (in_[pos_] == '\n' || in_[pos_] == '\r') {
        if (in_[pos_] == '\r' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        // Line breaks inside the literal are counted too, so tokens after it report the right
        // line; the literal itself keeps its starting position in t.
        newLine();
      } else {
        ++pos_;
      }
    }
    return fail(t, "unterminated block string");
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t col0_ = 0;  // offset of the current line's first byte
  int line_ = 1;
};

// A parser with one token of lookahead: cur_ is the token not yet consumed, and each method starts
// on its own first token and leaves cur_ just after its last. What is kept is copied into strings,
// so the Document does not depend on the input text.
class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  base::Expected<Document> Run() {
    // Loads the first token; until then cur_ is the default one and would read as the end of the
    // document.
    TRY(advance());
    Document doc;
    // The body runs at least once, so an empty document fails in definition instead of giving an
    // empty result.
    do {
      TRY(definition(doc));
    } while (cur_.Kind != Tok::kEnd);
    return doc;
  }

 private:
  base::Expected<void> advance() {
    TRY_ASSIGN(cur_, lex_.Next());
    return {};
  }
  bool is(std::string_view punct) const { return cur_.Kind == Tok::kPunct && cur_.Text == punct; }
  bool isName(std::string_view name) const { return cur_.Kind == Tok::kName && cur_.Text == name; }
  base::Error expected(std::string_view what) const {
    const std::string found =
        cur_.Kind == Tok::kEnd ? std::string("end of document") : Lexer::Shown(cur_.Text);
    return base::Error(fmt::format("line {}, column {}: expected {}, found {}", cur_.Line,
                                   cur_.Column, what, found),
                       base::ErrorKind::kInvalid);
  }
  base::Expected<void> expect(std::string_view punct) {
    if (!is(punct)) return expected(fmt::format("\"{}\"", punct));
    return advance();
  }
  base::Expected<std::string> name() {
    if (cur_.Kind != Tok::kName) return expected("a name");
    // Copied before advance, which overwrites cur_.
    std::string n(cur_.Text);
    TRY(advance());
    return n;
  }
  // Counts one level of nesting for as long as it lives.
  struct Level {
    explicit Level(int& d) : depth(d) { ++depth; }
    ~Level() { --depth; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    int& depth;
  };
  base::Expected<void> deeper() const {
    // Called after a Level is made, so the count includes the level being opened: 64 levels pass
    // and the 65th is refused. Selections, values and types share the one counter, so a list value
    // inside three selection sets is at level 4.
    if (depth_ > kMaxDepth) {
      return base::Error(fmt::format("line {}, column {}: nested more than {} levels deep",
                                     cur_.Line, cur_.Column, kMaxDepth),
                         base::ErrorKind::kInvalid);
    }
    return {};
  }

  base::Expected<void> definition(Document& doc) {
    if (is("{")) {
      Operation op{.Type = "query"};
      TRY_ASSIGN(op.Selections, selectionSet());
      doc.Operations.push_back(std::move(op));
      return {};
    }
    if (isName("query") || isName("mutation") || isName("subscription")) {
      Operation op{.Type = std::string(cur_.Text)};
      TRY(advance());
      // The name is optional: both query Q {...} and query ($id: ID) {...} are accepted, the
      // second leaving Name empty.
      if (cur_.Kind == Tok::kName) {
        TRY_ASSIGN(op.Name, name());
      }
      if (is("(")) {
        TRY(advance());
        // At least one variable is required once the parenthesis is open, so () is an error.
        do {
          TRY(expect("$"));
          TRY_ASSIGN(std::string var, name());
          op.Variables.push_back(std::move(var));
          TRY(expect(":"));
          TRY(type());
          if (is("=")) {
            TRY(advance());
            // Defaults and the directives on a variable are constant: a $ inside them is refused
            // by value.
            TRY(value(true));
          }
          TRY(directives(true));
        } while (!is(")"));
        TRY(advance());
      }
      TRY(directives(false));
      TRY_ASSIGN(op.Selections, selectionSet());
      doc.Operations.push_back(std::move(op));
      return {};
    }
    if (isName("fragment")) {
      TRY(advance());
      // "on" is reserved, since "... on T" could not be told from a spread of a fragment with that
      // name.
      if (isName("on")) return expected("a fragment name");
      TRY_ASSIGN(std::string fragment, name());
      if (!isName("on")) return expected("\"on\"");
      TRY(advance());
      TRY(name());
      TRY(directives(false));
      // The fragment's selections are checked and dropped. A caller that looks for fields in the
      // Document finds only those written in operations, not those that a spread brings in.
      TRY(selectionSet());
      doc.Fragments.push_back(std::move(fragment));
      return {};
    }
    return expected("a query, mutation, subscription or fragment");
  }

  base::Expected<std::vector<Selection>> selectionSet() {
    Level level(depth_);
    TRY(deeper());
    TRY(expect("{"));
    std::vector<Selection> out;
    // An empty set {} is refused, because selection wants a name or "..." first. The end of the
    // document fails there too, so the loop cannot run on.
    do {
      TRY_ASSIGN(Selection s, selection());
      out.push_back(std::move(s));
    } while (!is("}"));
    TRY(advance());
    return out;
  }

  base::Expected<Selection> selection() {
    Selection s;
    if (is("...")) {
      TRY(advance());
      // "...F" is a spread; "... on T {", "... {" and "... @include(if: $x) {" are inline
      // fragments, the first with the type T in Name.
      if (cur_.Kind == Tok::kName && !isName("on")) {
        s.Type = Selection::Kind::kFragmentSpread;
        TRY_ASSIGN(s.Name, name());
        TRY(directives(false));
        return s;
      }
      s.Type = Selection::Kind::kInlineFragment;
      if (isName("on")) {
        TRY(advance());
        TRY_ASSIGN(s.Name, name());
      }
      TRY(directives(false));
      TRY_ASSIGN(s.Selections, selectionSet());
      return s;
    }
    TRY_ASSIGN(s.Name, name());
    if (is(":")) {
      TRY(advance());
      // What was read first turns out to be the alias: "a: b" ends with Alias a and Name b.
      s.Alias = std::move(s.Name);
      TRY_ASSIGN(s.Name, name());
    }
    if (is("(")) {
      TRY_ASSIGN(s.Arguments, arguments(false));
    }
    TRY(directives(false));
    if (is("{")) {
      TRY_ASSIGN(s.Selections, selectionSet());
    }
    return s;
  }

  base::Expected<std::vector<Argument>> arguments(bool isConst) {
    TRY(expect("("));
    std::vector<Argument> out;
    do {
      Argument a;
      TRY_ASSIGN(a.Name, name());
      TRY(expect(":"));
      // Only a value that is a bare variable is recorded. [$x] or {k: $x} goes through value and
      // leaves Variable empty; with isConst set, value refuses the $ itself.
      if (is("$") && !isConst) {
        TRY(advance());
        TRY_ASSIGN(a.Variable, name());
      } else {
        TRY(value(isConst));
      }
      out.push_back(std::move(a));
    } while (!is(")"));
    TRY(advance());
    return out;
  }

  base::Expected<void> directives(bool isConst) {
    while (is("@")) {
      TRY(advance());
      TRY(name());
      if (is("(")) {
        TRY(arguments(isConst));
      }
    }
    return {};
  }

  base::Expected<void> type() {
    if (is("[")) {
      Level level(depth_);
      TRY(deeper());
      TRY(advance());
      TRY(type());
      TRY(expect("]"));
    } else {
      TRY(name());
    }
    // Tested after either form, so [Int!]! takes the inner mark in the recursive call and the
    // outer one here.
    if (is("!")) TRY(advance());
    return {};
  }

  base::Expected<void> value(bool isConst) {
    switch (cur_.Kind) {
      case Tok::kInt:
      case Tok::kFloat:
      case Tok::kString:
      case Tok::kBlockString:
      case Tok::kName:  // true, false, null or an enum value
        return advance();
      default:
        break;
    }
    if (is("$")) {
      if (isConst) return expected("a constant value");
      TRY(advance());
      TRY(name());
      return {};
    }
    if (is("[") || is("{")) {
      Level level(depth_);
      TRY(deeper());
      // Noted before advance, which replaces the opening token that the closing one must match.
      const bool list = is("[");
      TRY(advance());
      // Unlike selection sets and argument lists, [] and {} are valid values, so the test comes
      // before the first item.
      while (!is(list ? "]" : "}")) {
        if (!list) {
          TRY(name());
          TRY(expect(":"));
        }
        TRY(value(isConst));
      }
      return advance();
    }
    return expected("a value");
  }

  Lexer lex_;
  Token cur_;
  int depth_ = 0;
};

}  // namespace

// The Parser and its views into text end with this call; the Document returned owns its strings.
base::Expected<Document> Parse(std::string_view text) { return Parser(text).Run(); }

}  // namespace graphql
