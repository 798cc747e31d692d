/*
 * Turns a decoded value into message text by walking it recursively and appending to one string.
 * The literal style quotes texts and names container types; the plain style leaves texts bare and
 * hands booleans and numbers to the literal one. Both sort object members, so the result does not
 * depend on the order in which they were inserted.
 */
#include "base/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/strings.h"

namespace base {
namespace {

// The shortest digits that read back as d, in exponent form when the exponent is below -4 or
// at least 6, with a sign and two digits at least ("1e+06", "1e-05").
void appendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision to_chars writes the shortest digits that read back as d, which fit easily
  // in the buffer. The scientific form comes first because it shows the exponent that decides the
  // layout.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus but no leading plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  // 1000000 prints as 1e+06 and 0.00001 as 1e-05, while 100000 and 0.0001 stay in fixed form.
  if (exp < -4 || exp >= 6) {
    out += sci.substr(0, e);
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  // A whole number gets no decimal point here, so 5.0 prints as 5, just like an integer.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// `nested` changes only how null prints; the recursive calls pass true.
void appendLiteral(std::string& out, const Value& v, bool nested) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += nested ? "interface {}(nil)" : "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      appendFloat(out, v.get_double());
      return;
    case boost::json::kind::string:
      out += Quote(v.get_string());
      return;
    case boost::json::kind::array: {
      out += "[]interface {}{";
      bool first = true;
      for (const Value& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        appendLiteral(out, e, true);
      }
      out += '}';
      return;
    }
    case boost::json::kind::object: {
      // Sorting pointers leaves v untouched and copies no member values.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[string]interface {}{";
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ", ";
        first = false;
        out += Quote(kv->key());
        out += ':';
        appendLiteral(out, kv->value(), true);
      }
      out += '}';
      return;
    }
  }
}

// Texts are not marked off, so the list ["a b"] and the list ["a", "b"] both print as [a b]; the
// result is for reading, not for parsing.
void appendPlain(std::string& out, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::string:
      out += v.get_string();
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        appendPlain(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ' ';
        first = false;
        out += kv->key();
        out += ':';
        appendPlain(out, kv->value());
      }
      out += ']';
      return;
    }
    default:
      // Null is handled above, so the `nested` argument makes no difference here.
      appendLiteral(out, v, false);
  }
}

}  // namespace

// The name follows the kind in which the value is stored, not its size: 5 held as a double is
// float64.
std::string ValueTypeName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
      return "int64";
    case boost::json::kind::uint64:
      return "uint64";
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
  }
  return "<nil>";
}

// For {"b": [1, null], "a": "x"} the result is map[string]interface {}{"a":"x", "b":[]interface
// {}{1, interface {}(nil)}}.
std::string ValueLiteral(const Value& v) {
  std::string out;
  appendLiteral(out, v, false);
  return out;
}

std::string PlainText(const Value& v) {
  std::string out;
  appendPlain(out, v);
  return out;
}

}  // namespace base
