/*
 * Supplies response targets, which decode an answer into a caller's variable, and the conversion
 * of JSON values into key/value lists for queries and forms. Client::request runs the target on
 * the body of a 200 answer and calls getStringKV on queryData and formData. The targets hold a
 * reference, so the variable must live until the call has returned.
 */
#include "lib/halvora/rest_request.h"

#include <algorithm>

namespace halvora {

ResponseTarget Into(Dict& target) {
  return [&target](std::string_view body) -> base::Expected<void> {
    TRY_ASSIGN(std::optional<Dict> d, UnmarshalCleanJSON(body));
    // Reached only after the parse succeeded, so a failed one leaves the old content. An answer
    // that yields no Dict empties the target.
    target = d ? std::move(*d) : Dict();
    return {};
  };
}

ResponseTarget Into(List& target) {
  return [&target](std::string_view body) -> base::Expected<void> {
    TRY_ASSIGN(std::optional<List> l, UnmarshalCleanJSONList(body));
    target = l ? std::move(*l) : List();
    return {};
  };
}

ResponseTarget IntoMap(base::Object& target) {
  return [&target](std::string_view body) -> base::Expected<void> {
    TRY_ASSIGN(std::optional<Dict> d, UnmarshalCleanJSON(body));
    if (d) {
      // A member of the answer overwrites one of the same name; the target's other members stay.
      for (auto& member : *d) target[member.key()] = std::move(member.value());
    }
    return {};
  };
}

ResponseTarget IntoValue(base::Value& target) {
  return [&target](std::string_view body) -> base::Expected<void> {
    TRY_ASSIGN(target, ParseCleanJSON(body));
    return {};
  };
}

restRequest makeDefaultRequest(ResponseTarget response) {
  restRequest r;
  r.response = std::move(response);
  return r;
}

// Returns a changed copy, as do the other with methods, so calling one without using its result
// has no effect. Each link of a chain copies the request, raw body included.
restRequest restRequest::withTimeout(base::Duration d) const {
  restRequest r = *this;
  r.timeout = d;
  return r;
}
restRequest restRequest::withQueryData(base::Value v) const {
  restRequest r = *this;
  r.queryData = std::move(v);
  return r;
}
restRequest restRequest::withFormData(base::Value v) const {
  restRequest r = *this;
  r.formData = std::move(v);
  return r;
}
restRequest restRequest::withURLValues(URLValues v) const {
  restRequest r = *this;
  r.urlValues = std::move(v);
  return r;
}
restRequest restRequest::withURLRoot(std::string root) const {
  restRequest r = *this;
  r.urlRoot = std::move(root);
  return r;
}
restRequest restRequest::withRawBody(std::string body, std::string type) const {
  restRequest r = *this;
  r.rawBody = std::move(body);
  r.contentType = std::move(type);
  return r;
}
restRequest restRequest::withIdempotentKey(std::string key) const {
  restRequest r = *this;
  r.idempotentKey = std::move(key);
  return r;
}
restRequest restRequest::withExtraHeaders(std::map<std::string, std::string> headers) const {
  restRequest r = *this;
  r.extraHeaders = std::move(headers);
  return r;
}

namespace {

// A scalar as its text: strings unchanged, numbers as the JSON writer writes them.
std::string scalarText(const base::Value& v) {
  // Strings return before WriteJSON, which would put quotes around them.
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "<nil>";
  return base::WriteJSON(v);
}

// The generic text form of a nested value: map[k:v k:v] with keys sorted, [a b] for lists.
void appendGeneric(std::string& out, const base::Value& v) {
  // For example, {"b":1,"a":[true,null]} becomes map[a:[true <nil>] b:1].
  if (v.is_object()) {
    const base::Object& o = v.get_object();
    // The object is const and does not hold its members sorted, so pointers to them are sorted
    // instead. Without this, equal objects could give different texts.
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& m : o) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out += "map[";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ' ';
      out += members[i]->key();
      out += ':';
      appendGeneric(out, members[i]->value());
    }
    out += ']';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const base::Value& e : v.get_array()) {
      if (!first) out += ' ';
      first = false;
      appendGeneric(out, e);
    }
    out += ']';
  } else {
    out += scalarText(v);
  }
}

}  // namespace

base::Expected<std::optional<URLValues>> getStringKV(const base::Value& v) {
  if (v.is_null()) return std::optional<URLValues>();
  if (!v.is_object()) {
    return base::Error(
        "cannot send JSON " + std::string(base::KindName(v)) + " as query or form values",
        base::ErrorKind::kInvalid);
  }
  const base::Object& o = v.get_object();
  // Unset rather than an empty map, so that Client::request adds neither a form body nor a "?" to
  // the URL.
  if (o.empty()) return std::optional<URLValues>();
  URLValues out;
  for (const auto& member : o) {
    // The entry is made before the member is looked at, so an empty array leaves its key with an
    // empty list of values.
    std::vector<std::string>& values = out[std::string(member.key())];
    const base::Value& m = member.value();
    // Depth decides the text form: {"x":{"k":1}} gives x the JSON text {"k":1}, while
    // {"x":[{"k":1},"s"]} gives x the two values map[k:1] and s.
    if (m.is_object()) {
      values.push_back(base::WriteJSON(m));
    } else if (m.is_array()) {
      for (const base::Value& e : m.get_array()) {
        std::string text;
        appendGeneric(text, e);
        values.push_back(std::move(text));
      }
    } else {
      values.push_back(scalarText(m));
    }
  }
  return std::optional<URLValues>(std::move(out));
}

}  // namespace halvora
