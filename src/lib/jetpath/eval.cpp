// The path evaluator: one forward scan of the text that stops at the first hit. Nested values
// that the path does not enter are skipped without decoding.
#include <limits>

#include "lib/jetpath/eval.h"

#include "base/json.h"
#include "base/strings.h"

namespace jetpath {
namespace {

using Text = Storage::Text;

// The leading key of an object path, split from what follows it. `more` and `piped` are not set
// together: either `path` goes on inside the matched value, or `pipe` is applied to the result
// once the scan is over.
struct objectPathParts {
  std::string_view part, path, pipe;
  std::string unescaped;  // the key when the path escaped some of its bytes
  bool piped = false, wild = false, more = false;
};

// Whether the text after a dot applies to the value as a whole, as a vertical bar would.
bool continuesAsPipe(const ModifierRegistry& reg, std::string_view rest) {
  if (rest.empty()) return false;
  if (rest[0] == '[' || rest[0] == '{') return true;
  if (rest[0] != '@') return false;
  const size_t end = rest.find_first_of(".:|", 1);
  // The name runs from the @ to the next dot, colon or bar: for `@name:arg`, `end` is 5 and the
  // four bytes of `name` are looked up. A word that is not in the registry stays an ordinary key.
  return reg.find(rest.substr(1, end == std::string_view::npos ? end : end - 1)) != reg.end();
}

// i is at the dot or bar that ends the key. A dot that ends the whole path still sets `more`, with
// an empty `path`, so a scalar under that key is then no hit.
void splitAfterKey(const ModifierRegistry& reg, std::string_view path, size_t i,
                   objectPathParts& r) {
  const std::string_view rest = path.substr(i + 1);
  if (path[i] == '|' || continuesAsPipe(reg, rest)) {
    r.pipe = rest;
    r.piped = true;
  } else {
    r.path = rest;
    r.more = true;
  }
}

// Cuts at the first unescaped dot or bar: `a.b` gives part `a` and path `b`, while `a|b` gives
// part `a` and pipe `b`. With neither, the whole text is the key.
objectPathParts parseObjectPath(const ModifierRegistry& reg, std::string_view path) {
  objectPathParts r;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '|' || c == '.') {
      r.part = path.substr(0, i);
      splitAfterKey(reg, path, i, r);
      return r;
    }
    if (c == '*' || c == '?') r.wild = true;
    if (c != '\\') continue;
    // From the first escape on, the key is a copy without its backslashes.
    r.unescaped.assign(path.substr(0, i));
    for (; i < path.size(); ++i) {
      const char e = path[i];
      if (e == '\\') {
        // The byte after a backslash neither ends the key nor sets `wild`, so `a\.b` is the single
        // key `a.b`. A backslash at the end of the path is dropped.
        if (++i < path.size()) r.unescaped += path[i];
        continue;
      }
      if (e == '|' || e == '.') {
        r.part = r.unescaped;
        splitAfterKey(reg, path, i, r);
        return r;
      }
      if (e == '*' || e == '?') r.wild = true;
      r.unescaped += e;
    }
    r.part = r.unescaped;
    return r;
  }
  r.part = path;
  return r;
}

std::pair<size_t, bool> parseObject(evalContext& ctx, size_t i, std::string_view path);
std::pair<size_t, bool> parseArray(evalContext& ctx, size_t i, std::string_view path);

// The second byte tells nan from null: an n followed by u, or by the end of the text, is left to
// parseLiteral(). i must be inside the text.
bool startsNumberAt(std::string_view s, size_t i) {
  return startsNumber(s[i]) || (s[i] == 'n' && i + 1 < s.size() && s[i + 1] != 'u');
}

bool startsValue(std::string_view s, size_t i) {
  const char c = s[i];
  return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || startsNumber(c);
}

// raw must not be empty. An n that stands alone or is followed by u is a literal; one followed by
// anything else is read as a number, for nan.
Result scalarValue(std::string_view raw) {
  if (raw[0] == 't' || raw[0] == 'f' || raw[0] == 'n') {
    if (raw[0] != 'n' || raw.size() == 1 || raw[1] == 'u') return tolit(raw);
  }
  return tonum(raw);
}

// Takes closed scans, whose raw holds both quotes, so the subtraction of 2 cannot wrap. Without
// escapes the content is a view of the input; decoded content exists nowhere in the input and
// needs storage of its own.
Result stringValue(const StringScan& s) {
  const std::string_view inner = s.raw.substr(1, s.raw.size() - 2);
  if (s.escaped) return Storage::decodedString(s.raw, unescape(inner));
  Result r;
  r.Type = Type::String;
  r.Raw = s.raw;
  r.Str = inner;
  return r;
}

Result jsonValue(std::string_view raw) {
  Result r;
  r.Type = Type::JSON;
  r.Raw = raw;
  return r;
}

// i is just after the opening brace. The returned position is where an enclosing scan resumes, and
// the flag tells it to stop because ctx.value is settled. Where a key occurs twice, the first one
// that satisfies the path wins.
std::pair<size_t, bool> parseObject(evalContext& ctx, size_t i, std::string_view path) {
  const objectPathParts rp = parseObjectPath(ctx.registry, path);
  // The pipe is noted before the scan, so get() applies it even when the key is not found.
  if (!rp.more && rp.piped) {
    ctx.pipe = rp.pipe;
    ctx.piped = true;
  }
  const std::string_view s = ctx.json;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && s[i] != '"' && s[i] != '}') ++i;
    if (i >= n) return {n, false};
    if (s[i] == '}') return {i + 1, false};
    const StringScan key = parseString(s, i + 1);
    if (!key.closed) return {n, false};
    i = key.end;
    const std::string_view inner = key.raw.substr(1, key.raw.size() - 2);
    bool match;
    if (key.escaped) {
      const std::string decoded = unescape(inner);
      match = rp.wild ? matchLimit(decoded, rp.part) : decoded == rp.part;
    } else {
      match = rp.wild ? matchLimit(inner, rp.part) : inner == rp.part;
    }
    // With more path to follow, a matching scalar is passed over and the scan goes on: in
    // `{"a":1,"a":{"b":2}}` the path `a.b` gives 2.
    const bool hit = match && !rp.more;
    while (i < n && !startsValue(s, i)) ++i;
    if (i >= n) return {n, false};
    const char c = s[i];
    if (c == '"') {
      const StringScan v = parseString(s, i + 1);
      if (!v.closed) return {n, false};
      if (hit) {
        ctx.value = stringValue(v);
        return {v.end, true};
      }
      i = v.end;
    } else if (c == '{' || c == '[') {
      if (match && rp.more) {
        const auto [end, found] =
            c == '{' ? parseObject(ctx, i + 1, rp.path) : parseArray(ctx, i + 1, rp.path);
        if (found) return {end, true};
        // The nested scan has already read to the end of that value, so this one resumes there
        // without skipping it a second time.
        i = end;
      } else {
        const Span v = parseSquash(s, i);
        if (hit) {
          ctx.value = jsonValue(v.raw);
          return {v.end, true};
        }
        i = v.end;
      }
    } else {
      const Span v = startsNumberAt(s, i) ? parseNumber(s, i) : parseLiteral(s, i);
      if (hit) {
        ctx.value = scalarValue(v.raw);
        return {v.end, true};
      }
      i = v.end;
    }
  }
  return {i, false};
}

// Splits one component of an array path. `2.a` gives part `2` and path `a`; a # anywhere in the
// component sets `hasHash`, which keeps parseArray() from reading the part as a position.
arrayPathParts parseArrayPath(const ModifierRegistry& reg, std::string_view path) {
  arrayPathParts r;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '|') {
      r.part = path.substr(0, i);
      r.pipe = path.substr(i + 1);
      r.piped = true;
      return r;
    }
    if (c == '.') {
      r.part = path.substr(0, i);
      const std::string_view rest = path.substr(i + 1);
      // After a # the text behind the dot belongs to the single elements, so a modifier or a
      // multipath there must not become a pipe over the whole array.
      if (!r.hasHash && continuesAsPipe(reg, rest)) {
        r.pipe = rest;
        r.piped = true;
      } else {
        r.path = rest;
        r.more = true;
      }
      return r;
    }
    if (c != '#') continue;
    r.hasHash = true;
    if (i != 0 || path.size() < 2) continue;
    if (path[1] == '.') {
      // For `#.name` the loop goes on to the dot, which ends the part as a bare `#`; arrayEnd()
      // relies on that. The gather key keeps any pipe it contains, and gatherElements() splits it
      // off.
      r.gather = true;
      r.gatherKey = path.substr(2);
    } else if (path[1] == '(' || path[1] == '[') {
      r.query.on = true;
      const parsedQuery q = parseQuery(path);
      if (!q.ok) break;
      r.query.path = q.path;
      r.query.op = q.op;
      r.query.value = q.value;
      // The length test keeps a value that is one lone quote from being taken for an empty quoted
      // string.
      if (q.value.size() >= 2 && q.value.front() == '"' && q.value.back() == '"') {
        r.query.value = q.value.substr(1, q.value.size() - 2);
        if (q.escaped) {
          r.query.valueDecoded = unescape(r.query.value);
          r.query.decoded = true;
        }
      }
      if (q.end < path.size() && path[q.end] == '#') r.query.all = true;
      // Together with the loop's increment this resumes just after the closing bracket, so dots
      // and bars inside the query do not split the path.
      i = q.end - 1;
    }
  }
  r.part = path;
  return r;
}

// The wanted position: one or more decimal digits; one that overflows wants nothing, since
// wrapping round would select another element.
bool arrayPosition(std::string_view part, uint64_t& want) {
  if (part.empty()) return false;
  want = 0;
  for (char c : part) {
    if (!isDigit(c)) return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap. With `want` at
    // 1844674407370955161 a digit 5 still fits and gives the largest 64-bit value; for a digit 6
    // the limit drops to 1844674407370955160 and the part is refused.
    if (want > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    want = want * 10 + d;
  }
  return true;
}

// Looks up the gather key in each element and joins the hits into a new array. An element without
// the key leaves no gap or null, so the result can be shorter than the array.
void gatherElements(evalContext& ctx, const arrayPathParts& rp, const std::vector<size_t>& starts) {
  std::string_view key = rp.gatherKey;
  // In `#.a|0` the key `a` goes to each element, while `0` is kept for get() to apply to the
  // gathered array.
  if (const pipeSplit split = splitPossiblePipe(key); split.ok) {
    key = split.left;
    ctx.pipe = split.right;
    ctx.piped = true;
  }
  const std::string_view s = ctx.json;
  std::string text;
  std::vector<int64_t> offsets;
  text.reserve(64);
  offsets.reserve(64);
  text += '[';
  for (size_t j : starts) {
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    // parseArray() also records the position after the last element: for `[{"a":1},{"a":2}]` the
    // starts are 1, 8 and 16. Without this test the last one would make parseAny() run past the
    // bracket and pick up a later value of the text.
    if (j >= s.size() || s[j] == ']') continue;
    const AnyScan element = parseAny(s, j);
    if (!element.ok) continue;
    const Result r = get(ctx.registry, element.value, key);
    if (!r.Exists()) continue;
    // Looks at the output and not at the element's number, since the first elements may have been
    // left out.
    if (text.size() > 1) text += ',';
    if (r.Raw.empty()) {
      text += r.String();
    } else {
      text += r.Raw;
    }
    // One offset for each element written, in the same order, so that `Indexes` lines up with the
    // gathered array.
    offsets.push_back(r.Index);
  }
  text += ']';
  ctx.value = Storage::ownedRaw(Type::JSON, std::move(text));
  ctx.value.Indexes = std::move(offsets);
}

// Finishes an array whose closing bracket, or the end of the text, was reached without an earlier
// stop. Counts, gathered arrays and all-matches queries get their value here because they need
// every element first.
std::pair<size_t, bool> arrayEnd(evalContext& ctx, const arrayPathParts& rp, size_t i, size_t count,
                                 const std::vector<size_t>& starts, queryMatchesSoFar& acc) {
  const size_t end = std::min(i + 1, ctx.json.size());
  if (rp.part == "#") {
    if (rp.gather) {
      gatherElements(ctx, rp, starts);
    } else {
      ctx.value = Storage::ownedRaw(Type::Number, std::to_string(count));
      ctx.value.Num = static_cast<double>(count);
      // Keeps get() from looking for the count's offset in the input.
      ctx.computed = true;
    }
    return {end, true};
  }
  if (!ctx.value.Exists()) {
    if (!acc.text.empty()) {
      acc.text += ']';
      ctx.value = Storage::ownedRaw(Type::JSON, std::move(acc.text));
      ctx.value.Indexes = std::move(acc.offsets);
    } else if (rp.query.all) {
      // An all-matches query without a match still gives an empty array, while a first-match query
      // leaves the value unset.
      ctx.value = Storage::ownedRaw(Type::JSON, "[]");
    }
  }
  // The flag stays false even when a query has just set ctx.value, so an enclosing scan reads on.
  // get() ignores the flag and takes whatever the context holds.
  return {end, false};
}

// i is just after the opening bracket, or 0 when get() reads a whole text as a sequence of values.
// A part that is neither a position nor a # form selects nothing, but the array is still read to
// its end so that the caller can resume behind it.
std::pair<size_t, bool> parseArray(evalContext& ctx, size_t i, std::string_view path) {
  const arrayPathParts rp = parseArrayPath(ctx.registry, path);
  uint64_t want = 0;
  const bool wants = !rp.hasHash && arrayPosition(rp.part, want);
  if (!rp.more && rp.piped) {
    ctx.pipe = rp.pipe;
    ctx.piped = true;
  }
  const std::string_view s = ctx.json;
  const size_t n = s.size();
  std::vector<size_t> starts;
  queryMatchesSoFar acc;
  // A query or hit settles the value; the element's scalar or text is handed over here.
  const auto settle = [&](Result element, bool hit) {
    // With a query the position plays no part: each element is tested, and true ends the scan.
    if (rp.query.on) return testQueryElement(element, rp, ctx, acc);
    if (!hit) return false;
    ctx.value = std::move(element);
    return true;
  };
  // `count` is the number of elements already read, as the inner loop breaks once for each value.
  // The way out is a return from the inner loop.
  for (size_t count = 0;; ++count) {
    const bool match = wants && count == want;
    const bool hit = match && !rp.more;
    if (rp.gather) starts.push_back(i);
    for (;;) {
      // The bounds test comes first because a truncated text may end anywhere between elements.
      if (i >= n || s[i] == ']') return arrayEnd(ctx, rp, i, count, starts, acc);
      const char c = s[i];
      if (c == '"') {
        const StringScan v = parseString(s, i + 1);
        if (!v.closed) return {n, false};
        i = v.end;
        if (settle(stringValue(v), hit)) return {i, true};
        break;
      }
      if (c == '{' || c == '[') {
        if (match && rp.more) {
          const auto [end, found] =
              c == '{' ? parseObject(ctx, i + 1, rp.path) : parseArray(ctx, i + 1, rp.path);
          if (found) return {end, true};
          i = end;
          break;
        }
        const Span v = parseSquash(s, i);
        i = v.end;
        if (settle(jsonValue(v.raw), hit)) return {i, true};
        break;
      }
      if (startsValue(s, i)) {
        const Span v = startsNumberAt(s, i) ? parseNumber(s, i) : parseLiteral(s, i);
        i = v.end;
        if (settle(scalarValue(v.raw), hit)) return {i, true};
        break;
      }
      // Commas, blanks and stray bytes are stepped over without being counted.
      ++i;
    }
  }
}

// The multipath selectors of a path that begins with [ or {.
struct subSelector {
  // `name` is empty when the selector gave none; a quoted name keeps its quotes.
  std::string_view name, path;
};

bool parseSubSelectors(std::string_view path, std::vector<subSelector>& out,
                       std::string_view& after) {
  // The depth starts at 1 for the bracket at position 0. `{"n":a.b,c}|x` gives the name `"n"` with
  // path `a.b`, then `c` without a name, and leaves `|x` in `after`. False means that the brackets
  // never balanced.
  size_t depth = 1, start = 1, colon = std::string_view::npos;
  bool modifier = false;
  const auto close = [&](size_t end) {
    if (colon != std::string_view::npos) {
      out.push_back({path.substr(start, colon - start), path.substr(colon + 1, end - colon - 1)});
    } else {
      out.push_back({{}, path.substr(start, end - start)});
    }
  };
  for (size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      // Brackets, commas and colons inside quotes must not count as structure.
      for (++i; i < path.size() && path[i] != '"'; ++i) {
        if (path[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '(' || c == '{') {
      ++depth;
    } else if (c == ']' || c == ')' || c == '}') {
      if (--depth == 0) {
        close(i);
        after = path.substr(i + 1);
        return true;
      }
    } else if (c == ',' && depth == 1) {
      close(i);
      start = i + 1;
      colon = std::string_view::npos;
      modifier = false;
    } else if (c == '@' && !modifier && (path[i - 1] == '.' || path[i - 1] == '|')) {
      // From here to the next selector a colon introduces the modifier's argument and does not end
      // a name.
      modifier = true;
    } else if (c == ':' && depth == 1 && !modifier && colon == std::string_view::npos) {
      colon = i;
    }
  }
  return false;
}

// The key of a selector without a name: its last component, or "_" when that holds bytes
// that would make a confusing key.
void appendSelectorKey(std::string& out, std::string_view path) {
  std::string_view last = path;
  for (size_t j = path.size(); j-- > 0;) {
    // A separator behind a backslash belongs to the key, so `a.b` gives `b` but `a\.b` is kept
    // whole.
    if ((path[j] == '.' || path[j] == '|') && (j == 0 || path[j - 1] != '\\')) {
      last = path.substr(j + 1);
      break;
    }
  }
  for (char c : last) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("!#()[]{}|").find(c) != std::string_view::npos) {
      out += "\"_\"";
      return;
    }
  }
  base::AppendJSONString(out, last);
}

Result multipath(const ModifierRegistry& reg, std::string_view json, std::string_view path,
                 const std::vector<subSelector>& selectors, std::string_view after) {
  const bool object = path[0] == '{';
  std::string out(1, path[0]);
  for (const subSelector& sel : selectors) {
    const Result r = get(reg, json, sel.path);
    // A selector that finds nothing is left out, so in an array the later values move up.
    if (!r.Exists()) continue;
    if (out.size() > 1) out += ',';
    if (object) {
      // A name that is already a valid JSON string is copied as it stands; encoding it again would
      // escape its quotes.
      if (!sel.name.empty() && sel.name[0] == '"' && Valid(sel.name)) {
        out += sel.name;
      } else if (!sel.name.empty()) {
        base::AppendJSONString(out, sel.name);
      } else {
        appendSelectorKey(out, sel.path);
      }
      out += ':';
    }
    if (!r.Raw.empty()) {
      out += r.Raw;
    } else if (std::string s = r.String(); !s.empty()) {
      out += s;
    } else {
      out += "null";
    }
  }
  out += object ? '}' : ']';
  Result res = Storage::ownedRaw(Type::JSON, std::move(out));
  // `after` begins with a dot or a bar, which is dropped. The overload for results is used so that
  // the new value shares the storage of the text built here.
  if (!after.empty()) res = get(reg, res, after.substr(1));
  res.Index = 0;
  return res;
}

// What a leading modifier or literal produced, with the path still to apply. When `ok` is false,
// get() goes on to treat the path as an ordinary one.
struct stepOutput {
  bool ok = false;
  std::string text;
  std::string_view rest;
};

stepOutput execStatic(std::string_view path) {
  const char c = path[1];
  if (c == '{' || c == '[' || c == '"' || c == '+' || c == '-' || isDigit(c)) {
    const Span lit = parseSquash(path, 1);
    return {true, std::string(lit.raw), path.substr(lit.end)};
  }
  size_t j = 1;
  while (j < path.size() && path[j] != '.' && path[j] != '|') ++j;
  const std::string_view lit = path.substr(1, j - 1);
  // The word is compared without regard to case but returned as it was spelled.
  const std::string lower = base::ToLower(lit);
  const bool known =
      lower == "true" || lower == "false" || lower == "null" || lower == "inf" || lower == "nan";
  if (!known) return {};
  return {true, std::string(lit), path.substr(j)};
}

stepOutput execModifier(const ModifierRegistry& reg, std::string_view json, std::string_view path) {
  size_t j = 1;
  while (j < path.size() && path[j] != '.' && path[j] != '|' && path[j] != ':') ++j;
  const auto fn = reg.find(path.substr(1, j - 1));
  if (fn == reg.end()) return {};
  std::string_view arg, rest;
  if (j < path.size() && path[j] == ':') {
    const std::string_view text = path.substr(j + 1);
    if (!text.empty() && (text[0] == '{' || text[0] == '[' || text[0] == '"') &&
        Parse(text).Exists()) {
      // A JSON argument ends with its balanced value, so the bars and dots inside it stay part of
      // it. Any other argument runs to the next bar, dots included: `@name:a.b|c` passes `a.b` and
      // leaves `|c`.
      arg = squash(text);
      rest = text.substr(arg.size());
    } else if (const size_t bar = text.find('|'); bar != std::string_view::npos) {
      arg = text.substr(0, bar);
      rest = text.substr(bar);
    } else {
      arg = text;
    }
  } else {
    rest = path.substr(j);
  }
  return {true, fn->second(json, arg), rest};
}

// A modifier's output or a static literal, continued with the rest of the path.
Result continueWith(const ModifierRegistry& reg, std::string text, std::string_view rest) {
  // The text goes on the heap before any view of it is taken, since the result returned may point
  // into it.
  const Text held = std::make_shared<const std::string>(std::move(text));
  Result r;
  if (!rest.empty() && (rest[0] == '.' || rest[0] == '|')) {
    r = get(reg, *held, rest.substr(1));
    // Offsets into this intermediate text mean nothing in the caller's input.
    r.Index = 0;
    r.Indexes.reset();
  } else {
    r = Parse(*held);
  }
  Storage::adopt(r, held);
  return r;
}

}  // namespace

pipeSplit splitPossiblePipe(std::string_view path) {
  if (path.find('|') == std::string_view::npos) return {};
  if (path[0] == '{') {
    const std::string_view rest = path.substr(1);
    const std::string_view sq = squash(rest);
    if (sq.size() < rest.size() && rest[sq.size()] == '|') {
      return {path.substr(0, 1 + sq.size()), rest.substr(sq.size() + 1), true};
    }
    return {};
  }
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\') {
      ++i;
    } else if (c == '|') {
      return {path.substr(0, i), path.substr(i + 1), true};
    } else if (c == '.') {
      if (i + 1 == path.size()) return {};
      if (path[i + 1] != '#') continue;
      if (i + 2 >= path.size()) return {};
      i += 2;
      const char open = path[i];
      if (open != '(' && open != '[') continue;
      // Bars inside a query are no pipe, so its balanced bracket is skipped whole:
      // `a.#(b=="x|y")#|c` splits at the last bar.
      const char close = open == '(' ? ')' : ']';
      size_t depth = 1;
      for (++i; i < path.size(); ++i) {
        const char b = path[i];
        if (b == '\\') {
          ++i;
        } else if (b == '"') {
          for (++i; i < path.size() && path[i] != '"'; ++i) {
            if (path[i] == '\\') ++i;
          }
        } else if (b == open) {
          ++depth;
        } else if (b == close && --depth == 0) {
          break;
        }
      }
    }
  }
  return {};
}

// Tries a modifier, a literal and a multipath first; a path that only looks like one of them falls
// through to the plain scan.
Result get(const ModifierRegistry& reg, std::string_view json, std::string_view path) {
  if (path.size() >= 2) {
    if (path[0] == '@') {
      stepOutput out = execModifier(reg, json, path);
      if (out.ok) return continueWith(reg, std::move(out.text), out.rest);
    } else if (path[0] == '!') {
      stepOutput out = execStatic(path);
      if (out.ok) return continueWith(reg, std::move(out.text), out.rest);
    }
    if (path[0] == '[' || path[0] == '{') {
      std::vector<subSelector> selectors;
      std::string_view after;
      if (parseSubSelectors(path, selectors, after) &&
          (after.empty() || after[0] == '.' || after[0] == '|')) {
        return multipath(reg, json, path, selectors, after);
      }
    }
  }
  evalContext ctx{reg, json, {}, {}, false, false};
  // Two leading dots read the text as the elements of an array without brackets: over `{"a":1}
  // {"a":2}` the path `..#` gives 2 and `..1` the second object.
  if (path.size() >= 2 && path[0] == '.' && path[1] == '.') {
    parseArray(ctx, 0, path.substr(2));
  } else {
    const size_t open = json.find_first_of("{[");
    // A text without any bracket is at most a scalar, which has no members to select.
    if (open == std::string_view::npos) return {};
    if (json[open] == '{') {
      parseObject(ctx, open + 1, path);
    } else {
      parseArray(ctx, open + 1, path);
    }
  }
  if (ctx.piped) {
    Result r = get(reg, ctx.value, ctx.pipe);
    // A piped value is reported without a position of its own.
    r.Index = 0;
    return r;
  }
  Result r = std::move(ctx.value);
  if (!r.Raw.empty() && !ctx.computed) r.Index = offsetIn(r.Raw, json);
  return r;
}

// Offsets found in in.Raw count from its start, so the receiver's own is added: a value at 4
// inside a result at 10 is reported at 14. A gathered value has each of its offsets raised
// instead.
Result get(const ModifierRegistry& reg, const Result& in, std::string_view path) {
  Result r = get(reg, in.Raw, path);
  // The new views may lie in text that `in` holds, which must stay alive after `in` is gone.
  Storage::adopt(r, Storage::of(in));
  if (r.Indexes) {
    for (int64_t& i : *r.Indexes) i += in.Index;
  } else {
    r.Index += in.Index;
  }
  return r;
}

Result getBytes(const ModifierRegistry& reg, std::string_view bytes, std::string_view path) {
  if (bytes.data() == nullptr) return {};
  Result r = get(reg, bytes, path);
  // Until this copy the result may still point into the caller's buffer.
  Storage::materialize(r);
  return r;
}

}  // namespace jetpath
