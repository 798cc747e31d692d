// Array queries: reading the condition, testing each element and the comparisons.
#include "lib/jetpath/eval.h"

namespace jetpath {

static std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The bytes that can begin an operator. The '~' is not among them, so it stays at the front of the
// value.
static bool isOperatorByte(char c) {
  return c == '!' || c == '%' || c == '<' || c == '=' || c == '>';
}

// Splits "#(age>45)" into path "age", op ">" and value "45", with end at 9, just past the closing
// bracket. The result keeps ok false if the text does not open a query or the bracket is not
// closed.
parsedQuery parseQuery(std::string_view text) {
  parsedQuery q;
  if (text.size() < 2 || text[0] != '#' || (text[1] != '(' && text[1] != '[')) return q;
  size_t depth = 1, opStart = std::string_view::npos, i = 2;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Only the first operator outside nested brackets splits the condition. In #(kids.#(age>9))
    // the '>' stands at depth 2 and stays part of the path.
    if (depth == 1 && opStart == std::string_view::npos && isOperatorByte(c)) {
      opStart = i;
      continue;
    }
    if (c == '"') {
      // Brackets and operators inside quotes are not syntax. A backslash takes the next byte with
      // it, so an escaped quote does not end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          q.escaped = true;
          ++i;
        }
      }
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      if (--depth == 0) break;
    } else if (c == '\\') {
      ++i;
    }
  }
  if (i >= text.size()) return q;
  if (opStart == std::string_view::npos) {
    q.path = trimBlank(text.substr(2, i - 2));
  } else {
    q.path = trimBlank(text.substr(2, opStart - 2));
    const std::string_view part = trimBlank(text.substr(opStart, i - opStart));
    std::string_view rest;
    if (part.size() == 1) {
      q.op = part;
    } else if (part.substr(0, 2) == "!=" || part.substr(0, 2) == "!%" ||
               part.substr(0, 2) == "<=" || part.substr(0, 2) == ">=") {
      q.op = part.substr(0, 2);
      rest = part.substr(2);
    } else if (part.substr(0, 2) == "==") {
      // "==" is stored as "=", so the comparisons have one spelling to deal with.
      q.op = part.substr(1, 1);
      rest = part.substr(2);
    } else if (part[0] == '<' || part[0] == '>' || part[0] == '=' || part[0] == '%') {
      q.op = part.substr(0, 1);
      rest = part.substr(1);
    } else {
      rest = part;
    }
    q.value = trimBlank(rest);
  }
  q.end = i + 1;
  q.ok = true;
  return q;
}

// Returns true to stop the search, with the first match left in ctx.value. A query for all matches
// returns false each time and gathers text and offsets in acc, whose closing bracket is not added
// here.
bool testQueryElement(const Result& element, const arrayPathParts& rp, evalContext& ctx,
                      queryMatchesSoFar& acc) {
  if (rp.query.all && acc.text.empty()) acc.text = "[";
  const int64_t position = offsetIn(element.Raw, ctx.json);
  Result tested;
  if (element.Type == Type::JSON) {
    tested = get(ctx.registry, element, rp.query.path);
  } else if (rp.query.path.empty()) {
    // A scalar can be tested itself, but it has no members, so a condition with a path fails on
    // it.
    tested = element;
  } else {
    return false;
  }
  if (!queryMatches(rp.query, std::move(tested))) return false;
  Result selected;
  if (rp.more) {
    std::string_view path = rp.path;
    // Just the part left of the pipe applies to the single element; the right part is left in ctx
    // for the caller.
    if (const pipeSplit split = splitPossiblePipe(path); split.ok) {
      path = split.left;
      ctx.pipe = split.right;
      ctx.piped = true;
    }
    selected = get(ctx.registry, element, path);
  } else {
    selected = element;
  }
  if (!rp.query.all) {
    ctx.value = std::move(selected);
    return true;
  }
  const std::string text = selected.Raw.empty() ? selected.String() : std::string(selected.Raw);
  // An empty selection adds neither text nor offset, which keeps the offsets in step with the
  // gathered elements.
  if (!text.empty()) {
    if (acc.text.size() > 1) acc.text += ',';
    acc.text += text;
    acc.offsets.push_back(selected.Index + position);
  }
  return false;
}

static bool floatCompare(std::string_view op, double a, double b) {
  // With NaN on either side the ordered tests and "=" are false. Pattern operators fall through to
  // false as well.
  if (op == "=") return a == b;
  if (op == "!=") return a != b;  // also true when either is NaN
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  return false;
}

bool queryMatches(const queryParts& q, Result tested) {
  std::string_view value = q.Value();
  // A '~' compares truthiness instead of the value: for ~true, a tested 1 becomes True and is
  // compared with "true". This precedes the existence test because a missing value counts as false
  // and can match ~false.
  if (!value.empty() && value[0] == '~') {
    const bool truthy = tested.Bool();
    tested = Result{};
    tested.Type = truthy ? Type::True : Type::False;
    value.remove_prefix(1);
  }
  if (!tested.Exists()) return false;
  const std::string_view op = q.op;
  // Without an operator, the value's existence is the whole condition.
  if (op.empty()) return true;
  switch (tested.Type) {
    case Type::String: {
      const std::string_view s = tested.Str;
      // Strings compare byte by byte, so "10" is less than "9".
      if (op == "=") return s == value;
      if (op == "!=") return s != value;
      if (op == "<") return s < value;
      if (op == "<=") return s <= value;
      if (op == ">") return s > value;
      if (op == ">=") return s >= value;
      if (op == "%") return matchLimit(s, value);
      if (op == "!%") return !matchLimit(s, value);
      return false;
    }
    case Type::Number:
      // A query value that does not read as a number counts as 0.
      return floatCompare(op, tested.Num, parseFloat(value));
    // Booleans are ordered with false below true, which settles ">=" for true and "<=" for false
    // without reading the value.
    case Type::True:
      if (op == "=") return value == "true";
      if (op == "!=") return value != "true";
      if (op == ">") return value == "false";
      return op == ">=";
    case Type::False:
      if (op == "=") return value == "false";
      if (op == "!=") return value != "false";
      if (op == "<") return value == "true";
      return op == "<=";
    default:
      // Null and containers match no operator.
      return false;
  }
}

}  // namespace jetpath
