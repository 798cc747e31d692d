// How messages print a decoded value that has the wrong kind: the name of its type and the
// value as a literal, in the forms that the platform's tools print them ("invalid field
// created: true (bool)"). Texts are printed quoted with base::Quote.
#pragma once

#include <string>

#include "base/json.h"

namespace base {

// "<nil>", "bool", "string", "int64", "uint64", "float64", "[]interface {}" or
// "map[string]interface {}".
std::string ValueTypeName(const Value& v);

// The value as a literal: "<nil>", true, "a\tb" quoted, 5, 1.5, 1e+06,
// []interface {}{"a", 1}, map[string]interface {}{"k":true} with keys in byte order; a null
// inside a list or map is interface {}(nil).
std::string ValueLiteral(const Value& v);

// The value in its plain printed form, as messages quote a whole answer: texts unquoted,
// [a b] for lists and map[k:v k:v] with keys in byte order for objects, "<nil>" for null.
std::string PlainText(const Value& v);

}  // namespace base
