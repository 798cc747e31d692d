// Boost.JSON is compiled here once, so that no other file pays for its sources.
#include <boost/json/src.hpp>
// (the line above must stay first: it defines the library in this translation unit)

#include <boost/json/basic_parser_impl.hpp>

#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace base {
namespace {

namespace json = boost::json;

json::parse_options optionsFor(const JSONLimits& limits) {
  json::parse_options opt;
  opt.max_depth = limits.MaxDepth;
  // Invalid sequences are repaired after the parse (see repairUTF8), not refused.
  opt.allow_invalid_utf8 = true;
  return opt;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto ck = static_cast<unsigned char>(s[i + k]);
    if (ck < 0x80 || ck > 0xBF) return 0;
  }
  return n;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repairedUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8SequenceAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void repairString(json::string& s) {
  if (!validUTF8(s)) s = repairedUTF8(s);
}

// Keys of an object cannot be edited in place, so an object with a damaged key is rebuilt.
void repairUTF8(Value& v) {
  if (v.is_string()) {
    repairString(v.get_string());
  } else if (v.is_array()) {
    for (Value& e : v.get_array()) repairUTF8(e);
  } else if (v.is_object()) {
    Object& o = v.get_object();
    bool badKey = false;
    for (auto& kv : o) {
      repairUTF8(kv.value());
      badKey = badKey || !validUTF8(kv.key());
    }
    if (badKey) {
      Object fixed;
      for (auto& kv : o) fixed[repairedUTF8(kv.key())] = std::move(kv.value());
      o = std::move(fixed);
    }
  }
}

Error parseError(const boost::system::error_code& ec, std::size_t offset) {
  if (ec == json::error::too_deep) {
    return Errorf("invalid JSON at offset {}: nesting too deep", offset);
  }
  return Errorf("invalid JSON at offset {}: {}", offset, ec.message());
}

// Builds values like Boost's own parser, except that doubles are converted again from their
// text: this Boost's conversion is not always correctly rounded, and numbers must read back
// exactly as written.
struct ValueBuilder {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit ValueBuilder(json::storage_ptr sp) : st(std::move(sp)) {}

  json::value_stack st;
  std::string number;  // parts of a number split across writes

  using ec_t = boost::system::error_code;
  using sv = json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) { return st.push_object(n), true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) { return st.push_array(n), true; }
  bool on_key_part(sv s, std::size_t, ec_t&) { return st.push_chars(s), true; }
  bool on_key(sv s, std::size_t, ec_t&) { return st.push_key(s), true; }
  bool on_string_part(sv s, std::size_t, ec_t&) { return st.push_chars(s), true; }
  bool on_string(sv s, std::size_t, ec_t&) { return st.push_string(s), true; }
  bool on_number_part(sv s, ec_t&) { return number.append(s.data(), s.size()), true; }
  bool on_int64(std::int64_t i, sv, ec_t&) { return number.clear(), st.push_int64(i), true; }
  bool on_uint64(std::uint64_t u, sv, ec_t&) { return number.clear(), st.push_uint64(u), true; }
  bool on_double(double d, sv s, ec_t&) {
    number.append(s.data(), s.size());
    double exact = 0;
    auto res = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range (1e400) keeps the library's infinity or zero.
    if (res.ec == std::errc() && res.ptr == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) { return st.push_bool(b), true; }
  bool on_null(ec_t&) { return st.push_null(), true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Written "-0", negative zero would read back as the integer 0 and be written "0" the next
  // time; "-0.0" reads back as itself.
  if (d == 0 && std::signbit(d)) {
    out += "-0.0";
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  // Plain notation for ordinary magnitudes, exponent notation for the very large and small:
  // the shortest text that reads back as the same double either way.
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (plain) {
    out += text;
    return;
  }
  // 1e-07 is written 1e-7: drop leading zeros of the exponent.
  const std::size_t e = text.find('e');
  out += text.substr(0, e + 2);
  std::string_view exp = text.substr(e + 2);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

}  // namespace

Expected<Value> ParseJSON(std::string_view text, const JSONLimits& limits) {
  JSONReader reader(text, limits);
  TRY_ASSIGN(std::optional<Value> v, reader.Next());
  if (!v) return Error("invalid JSON: unexpected end of input", ErrorKind::kInvalid);
  if (reader.More()) {
    return Error(fmt::format("invalid JSON at offset {}: text after the document",
                             skipSpace(text, reader.Offset())),
                 ErrorKind::kInvalid);
  }
  return std::move(*v);
}

JSONReader::JSONReader(std::string_view text, const JSONLimits& limits)
    : text_(text), limits_(limits) {}

bool JSONReader::More() const { return skipSpace(text_, offset_) < text_.size(); }

Expected<std::optional<Value>> JSONReader::Next() {
  const std::size_t start = skipSpace(text_, offset_);
  if (start >= text_.size()) {
    offset_ = text_.size();
    return std::optional<Value>();
  }
  json::basic_parser<ValueBuilder> p(optionsFor(limits_), json::storage_ptr());
  p.handler().st.reset();
  boost::system::error_code ec;
  const std::string_view rest = text_.substr(start);
  // more=false: the whole input is here, so a number at its very end is complete.
  const std::size_t used = p.write_some(false, rest.data(), rest.size(), ec);
  if (ec == json::error::extra_data) ec = {};  // the next document of a stream
  if (!ec && !p.done()) ec = json::error::incomplete;
  if (ec) {
    offset_ = text_.size();
    return parseError(ec, start + used).WithKind(ErrorKind::kInvalid);
  }
  offset_ = start + used;
  Value v = p.handler().st.release();
  repairUTF8(v);
  return std::optional<Value>(std::move(v));
}

namespace {

void appendHexByte(std::string& out, const char* prefix, const char* digits, unsigned char c) {
  out += prefix;
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

constexpr std::pair<std::string_view, std::string_view> kYAMLBreaks[] = {
    {"\xC2\x85", "\\u0085"},  // yaml-cpp reads \N as the lone byte 0x85
    {"\xE2\x80\xA8", "\\L"},
    {"\xE2\x80\xA9", "\\P"},
    {"\xEF\xBB\xBF", "\\uFEFF"}};

// A byte at or above 0x80 at s[i]; returns how many bytes it took.
std::size_t appendNonASCII(std::string& out, std::string_view s, std::size_t i, Quoting q) {
  if (q == Quoting::kYAML) {
    // YAML 1.1 readers take NEL, LS and PS for line breaks and fold them even inside quotes,
    // and a byte-order mark is dropped where a reader takes it for one.
    for (const auto& [bytes, escape] : kYAMLBreaks) {
      if (s.substr(i).starts_with(bytes)) {
        out += escape;
        return bytes.size();
      }
    }
    out += s[i];
    return 1;
  }
  const std::size_t n = utf8SequenceAt(s, i);
  if (n == 0) {
    out += q == Quoting::kJSON ? "\\ufffd" : "\xEF\xBF\xBD";
    return 1;
  }
  if (q == Quoting::kJSON && n == 3 && s[i] == '\xE2' && s[i + 1] == '\x80' &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    // U+2028 and U+2029 end lines in JavaScript.
    out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
    return 3;
  }
  out.append(s.substr(i, n));
  return n;
}

// An ASCII byte that may need escaping.
void appendASCII(std::string& out, unsigned char c, Quoting q) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  switch (q) {
    case Quoting::kJSON:
      if (c < 0x20 || c == '<' || c == '>' || c == '&')
        return appendHexByte(out, "\\u00", kLower, c);
      break;
    case Quoting::kJSONMinimal:
      if (c == '\b') return void(out += "\\b");
      if (c == '\f') return void(out += "\\f");
      if (c < 0x20) return appendHexByte(out, "\\u00", kLower, c);
      break;
    case Quoting::kYAML:
      if (c < 0x20 || c == 0x7F) return appendHexByte(out, "\\x", kUpper, c);
      break;
  }
  out += static_cast<char>(c);
}

// Bytes that every form writes as they are, so runs of them are copied whole.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Quoting q) {
  out += '"';
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c) && (q != Quoting::kJSON || (c != '<' && c != '>' && c != '&'))) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c >= 0x80) {
      i += appendNonASCII(out, s, i, q);
    } else {
      appendASCII(out, c, q);
      ++i;
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void AppendJSON(std::string& out, const Value& v, KeyOrder order) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_:
      appendDouble(out, v.get_double());
      return;
    case json::kind::string:
      AppendJSONString(out, v.get_string());
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, e, order);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      const Object& o = v.get_object();
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      if (order == KeyOrder::kSorted) {
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->key() < b->key(); });
      }
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, kv->key());
        out += ':';
        AppendJSON(out, kv->value(), order);
      }
      out += '}';
      return;
    }
  }
}

std::string WriteJSON(const Value& v, KeyOrder order) {
  std::string out;
  AppendJSON(out, v, order);
  return out;
}

Value SortedKeys(const Value& v) {
  if (v.is_array()) {
    Array out;
    out.reserve(v.get_array().size());
    for (const Value& e : v.get_array()) out.push_back(SortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : v.get_object()) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  Object out;
  out.reserve(members.size());
  for (const auto* kv : members) out[kv->key()] = SortedKeys(kv->value());
  return out;
}

void CleanNumbers(Value& v) {
  if (v.is_int64()) {
    if (v.get_int64() >= 0) v = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_array()) {
    for (Value& e : v.get_array()) CleanNumbers(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) CleanNumbers(kv.value());
  }
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace base
