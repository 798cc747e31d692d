// The built-in modifiers. Each takes the JSON text under evaluation and an argument and returns
// a new text; none reports an error. Pieces are copied from the values' raw text, joined by a
// single comma (and a single colon between key and value), with no blanks of their own.
#include <algorithm>
#include <unordered_map>

#include "base/encoding.h"
#include "base/json.h"
#include "lib/jetpath/internal.h"
#include "lib/jetpath/pretty.h"

namespace jetpath {
namespace {

// Returns a narrower view of the same text, so nothing is copied and the caller's text must
// outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Strips one outer pair of brackets so the contents can be spliced into another container: " [1,2]
// " gives "1,2". Just the opening byte is examined, and the last byte is taken to be its partner.
// A scalar comes back with its blanks trimmed.
std::string_view unwrap(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && (s[0] == '[' || s[0] == '{')) s = s.substr(1, s.size() - 2);
  return s;
}

// Without Unicode white space at either end.
std::string_view trimUnicode(std::string_view s) {
  // b is the start of the first rune that is not a space and e the end of the last one seen so
  // far. One forward pass finds both, since UTF-8 is decoded from the front.
  size_t b = 0, e = 0;
  bool leading = true;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = base::DecodeRune(s, i, r);
    if (!base::IsUnicodeSpace(r)) {
      if (leading) b = i;
      leading = false;
      e = i + n;
    }
    i += n;
  }
  // If leading is still set, the text was empty or made up of spaces, and b and e mean nothing.
  return leading ? std::string_view() : s.substr(b, e - b);
}

// Reads the argument object's options: fn(name, value) for each member.
template <class F>
void readOptions(std::string_view arg, F&& fn) {
  // The key is decoded by String(), so an option name written with escapes still matches.
  // Returning true keeps the walk going. An empty argument parses to no value, so fn is not called
  // and the caller's defaults stand.
  Parse(arg).ForEach([&](const Result& k, const Result& v) {
    fn(k.String(), v);
    return true;
  });
}

std::string modThis(std::string_view json, std::string_view) { return std::string(json); }

// Invalid text becomes the empty string, which the other modifiers read as having no value.
std::string modValid(std::string_view json, std::string_view) {
  return Valid(json) ? std::string(json) : std::string();
}

std::string modUgly(std::string_view json, std::string_view) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      // A string is copied whole, because blanks inside it are data. parseString wants the
      // position after the opening quote, and the - 1 makes up for the loop's own ++i. An unclosed
      // string runs to the end of the text and ends the loop.
      const StringScan s = parseString(json, i + 1);
      out += s.raw;
      i = s.end - 1;
    } else if (!isBlank(c)) {
      out += c;
    }
  }
  return out;
}

// Collects views of the raw items, then writes them from last to first: {"a":1,"b":2} becomes
// {"b":2,"a":1}. Nested containers are copied as they stand, and a scalar is returned unchanged.
std::string modReverse(std::string_view json, std::string_view) {
  const Result p = Parse(json);
  if (!p.IsArray() && !p.IsObject()) return std::string(json);
  std::vector<std::pair<std::string_view, std::string_view>> items;
  p.ForEach([&](const Result& k, const Result& v) {
    items.emplace_back(k.Raw, v.Raw);
    return true;
  });
  std::string out;
  out.reserve(json.size());
  out += p.IsArray() ? '[' : '{';
  // The test reads i before lowering it, so the body sees size - 1 down to 0 and an empty
  // container skips the loop.
  for (size_t i = items.size(); i-- > 0;) {
    if (i + 1 != items.size()) out += ',';
    if (p.IsObject()) {
      out += items[i].first;
      out += ':';
    }
    out += items[i].second;
  }
  out += p.IsArray() ? ']' : '}';
  return out;
}

// The elements of an array, and with `deep` those of the arrays inside it at every level,
// spliced in. The walk keeps its own stack of arrays, so deep input cannot exhaust the
// thread's stack.
std::string modFlatten(std::string_view json, std::string_view arg) {
  const Result p = Parse(json);
  if (!p.IsArray()) return std::string(json);
  bool deep = false;
  readOptions(arg, [&](const std::string& name, const Result& v) {
    if (name == "deep") deep = v.Bool();
  });
  std::string out = "[";
  // Empty pieces are dropped before the comma is written, so [1,[],[2]] gives [1,2] and not
  // [1,,2]. A size above 1 means that something already follows the opening bracket.
  const auto append = [&](std::string_view piece) {
    piece = trimUnicode(piece);
    if (piece.empty()) return;
    if (out.size() > 1) out += ',';
    out += piece;
  };
  if (!deep) {
    p.ForEach([&](const Result&, const Result& v) {
      // Shallow mode splices an inner array's contents as one piece of text, so [1,[2,[3]]] gives
      // [1,2,[3]]; the deep walk gives [1,2,3].
      append(v.IsArray() ? unwrap(v.Raw) : v.Raw);
      return true;
    });
    out += ']';
    return out;
  }
  // Each entry is an array's text and the position of its next element.
  struct Level {
    std::string_view raw;
    size_t pos;
  };
  std::vector<Level> stack{{p.Raw, p.Raw.find('[') + 1}};
  while (!stack.empty()) {
    // This reference dies when the stack grows, so top.pos has to be stored before an inner array
    // is pushed. The stored position is also where the outer array resumes once the inner one is
    // popped.
    Level& top = stack.back();
    const std::string_view s = top.raw;
    size_t i = top.pos;
    while (i < s.size() && (isBlank(s[i]) || s[i] == ',' || s[i] == ':')) ++i;
    const AnyScan v = parseAny(s, i);
    // No further value in this array's text: drop the level and go on with the array around it.
    if (!v.ok) {
      stack.pop_back();
      continue;
    }
    top.pos = std::min(v.end + 1, s.size());  // as ForEach moves on, past the separator
    if (v.value.IsArray()) {
      // An array's Raw begins with its bracket, so its first element is looked for from position
      // 1.
      stack.push_back({v.value.Raw, 1});
    } else {
      append(v.value.Raw);
    }
  }
  out += ']';
  return out;
}

// Merges the objects in an array and skips other elements. For [{"a":1,"b":2},{"a":3}] the result
// is {"a":3,"b":2}; with preserve, where the members' texts are simply strung together, it is
// {"a":1,"b":2,"a":3}.
std::string modJoin(std::string_view json, std::string_view arg) {
  const Result p = Parse(json);
  if (!p.IsArray()) return std::string(json);
  bool preserve = false;
  readOptions(arg, [&](const std::string& name, const Result& v) {
    if (name == "preserve") preserve = v.Bool();
  });
  std::string out = "{";
  if (preserve) {
    p.ForEach([&](const Result&, const Result& v) {
      if (!v.IsObject()) return true;
      const std::string_view members = unwrap(v.Raw);
      // An empty object has nothing to add, and without this test it would leave a stray comma.
      if (trim(members).empty()) return true;
      if (out.size() > 1) out += ',';
      out += members;
      return true;
    });
    out += '}';
    return out;
  }
  struct Member {
    std::string_view key, value;
  };
  std::vector<Member> members;
  std::unordered_map<std::string, size_t> at;
  p.ForEach([&](const Result&, const Result& v) {
    if (!v.IsObject()) return true;
    v.ForEach([&](const Result& k, const Result& val) {
      // members.size() is the index the new member will get. If the key is already present, the
      // map keeps the old index and the next push is skipped.
      const auto [it, fresh] = at.try_emplace(k.String(), members.size());
      if (fresh) members.push_back({k.Raw, {}});
      // The last value wins but stays at the place, and under the spelling, of the key's first
      // appearance.
      members[it->second].value = val.Raw;
      return true;
    });
    return true;
  });
  for (const Member& m : members) {
    if (out.size() > 1) out += ',';
    out += m.key;
    out += ':';
    out += m.value;
  }
  out += '}';
  return out;
}

// An array has no keys, so each element yields null: [7,8] gives [null,null]. ForEach visits a
// scalar once, which gives [null].
std::string modKeys(std::string_view json, std::string_view) {
  const Result p = Parse(json);
  if (!p.Exists()) return "[]";
  std::string out = "[";
  const bool object = p.IsObject();
  p.ForEach([&](const Result& k, const Result&) {
    if (out.size() > 1) out += ',';
    if (object) {
      out += k.Raw;
    } else {
      out += "null";
    }
    return true;
  });
  out += ']';
  return out;
}

// An array is its own list of values. A scalar is visited once by ForEach and comes out wrapped,
// so 5 gives [5].
std::string modValues(std::string_view json, std::string_view) {
  const Result p = Parse(json);
  if (!p.Exists()) return "[]";
  if (p.IsArray()) return std::string(json);
  std::string out = "[";
  p.ForEach([&](const Result&, const Result& v) {
    if (out.size() > 1) out += ',';
    out += v.Raw;
    return true;
  });
  out += ']';
  return out;
}

// The text is encoded without being parsed, so its blanks are kept and malformed input is accepted
// too.
std::string modToStr(std::string_view json, std::string_view) {
  std::string out;
  base::AppendJSONString(out, json);
  return out;
}

std::string modFromStr(std::string_view json, std::string_view) {
  // Parse alone accepts malformed text, so validity is tested first and failure gives the empty
  // string.
  if (!Valid(json)) return {};
  return Parse(json).String();
}

// Turns an object of arrays into an array of objects: {"a":[1,2],"b":[3]} gives
// [{"a":1,"b":3},{"a":2}]. Members that are not arrays are skipped, and anything but an object
// gives the empty string.
std::string modGroup(std::string_view json, std::string_view) {
  const Result p = Parse(json);
  if (!p.IsObject()) return {};
  std::vector<std::string> groups;
  p.ForEach([&](const Result& key, const Result& v) {
    if (!v.IsArray()) return true;
    // Restarts for each member, so element k of every array lands in group k. Groups are added as
    // longer arrays need them.
    size_t k = 0;
    v.ForEach([&](const Result&, const Result& element) {
      if (k == groups.size()) groups.emplace_back();
      std::string& g = groups[k++];
      g += ',';
      g += key.Raw;
      g += ':';
      g += element.Raw;
      return true;
    });
    return true;
  });
  std::string out = "[";
  for (const std::string& g : groups) {
    if (out.size() > 1) out += ',';
    out += '{';
    // Each group was built with a comma before every member; copying from position 1 leaves out
    // the first comma.
    out.append(g, 1);
    out += '}';
  }
  out += ']';
  return out;
}

// Keeps only the blank bytes of an option: an indent or prefix of letters would make the
// output something other than JSON.
std::string cleanWS(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') out += c;
  }
  return out;
}

std::string modPretty(std::string_view json, std::string_view arg) {
  // Options that the argument does not name keep the defaults set in PrettyOptions.
  PrettyOptions opts;
  if (!arg.empty()) {
    readOptions(arg, [&](const std::string& name, const Result& v) {
      if (name == "width") opts.Width = v.Int();
      if (name == "prefix") opts.Prefix = cleanWS(v.String());
      if (name == "indent") opts.Indent = cleanWS(v.String());
      if (name == "sortKeys") opts.SortKeys = v.Bool();
    });
  }
  return Pretty(json, opts);
}

}  // namespace

const ModifierRegistry& builtinModifiers() {
  // Built on the first call and shared afterwards; the language makes that first construction safe
  // between threads.
  static const ModifierRegistry registry{
      {"pretty", modPretty},   {"ugly", modUgly},   {"reverse", modReverse}, {"this", modThis},
      {"flatten", modFlatten}, {"join", modJoin},   {"valid", modValid},     {"keys", modKeys},
      {"values", modValues},   {"tostr", modToStr}, {"fromstr", modFromStr}, {"group", modGroup},
  };
  return registry;
}

}  // namespace jetpath
