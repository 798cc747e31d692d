// Values read out of JSON text without building a tree. A `Result` refers to the text of one
// value inside its input (`Raw`) and carries the decoded scalar next to it; paths select
// members, elements, counts, gathered arrays, queries, modifiers and new arrays or objects of
// several paths. Nothing here reports an error: malformed input gives a result that does not
// exist, or less of one. Only `Valid` judges whether a text is JSON.
//
// Lifetime: `Parse` and `Get` return views into the text they were given, so that text must
// outlive the results. Texts that an operation builds (decoded escapes, gathered arrays,
// modifier output) are held by the result itself, on the heap, so copying or moving a result
// never leaves a view dangling; results taken from such a result share that storage.
// `ParseBytes` and `GetBytes` copy, and their results depend on nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace jetpath {

enum class Type : int { Null = 0, False = 1, Number = 2, String = 3, True = 4, JSON = 5 };
// The kind's name: "Null", "False", "Number", "String", "True" or "JSON".
std::string_view String(Type t);

class Result {
 public:
  jetpath::Type Type = jetpath::Type::Null;
  std::string_view Raw;  // the value exactly as in the input; empty for a computed value
  std::string_view Str;  // kind String: the content with escapes decoded
  double Num = 0;        // kind Number
  int64_t Index = 0;     // offset of Raw in the outermost text; 0 when there is none
  // For a value gathered from several places: the offset of each element, in order.
  std::optional<std::vector<int64_t>> Indexes;

  bool Exists() const { return Type != jetpath::Type::Null || !Raw.empty(); }
  bool IsObject() const;
  bool IsArray() const;
  bool IsBool() const;  // true or false
  std::string String() const;
  bool Bool() const;
  int64_t Int() const;
  // A number, a string read as a number, or true as 1; anything else gives 0.
  double Float() const;
  // As Int, for an unsigned reading: digits accumulate modulo 2^64, a negative or unreadable
  // value gives 0.
  uint64_t Uint() const;
  // String read as an RFC 3339 time; the zero time when it is none.
  base::SysTime Time() const;
  // The value as the project's JSON value: null, a boolean, a double, a string, or an object
  // or array read from the first balanced value of Raw (null when that is no valid JSON).
  base::Value Value() const;
  // The path that finds this value again in `json`, the text its offsets refer to: "@this"
  // for the whole text, empty when the value has no place in it.
  std::string Path(std::string_view json) const;
  // For a gathered value: the path of each element; empty when any has no place in `json`.
  std::vector<std::string> Paths(std::string_view json) const;

  // Calls fn(key, value) for every member of an object or element of an array (keys of an
  // array are the positions as numbers) until fn returns false. A scalar is visited once with
  // an empty key.
  template <class F>
  void ForEach(F&& fn) const {
    using Fn = std::remove_reference_t<F>;
    forEach([](void* f, const Result& k,
               const Result& v) -> bool { return (*static_cast<Fn*>(f))(k, v); },
            const_cast<void*>(static_cast<const void*>(&fn)));
  }

  // The value at `path` inside this one, with offsets in the outermost text.
  Result Get(std::string_view path) const;

 private:
  friend struct Storage;
  void forEach(bool (*call)(void*, const Result&, const Result&), void* fn) const;
  // Holds whichever of Raw and Str this result built; null when both view the caller's text.
  std::shared_ptr<const std::string> owned;
};

// The first JSON value of the text; `Raw` of an object or array runs to the end of the text.
Result Parse(std::string_view text);
// As Parse, over a copy of the bytes that the result keeps.
Result ParseBytes(std::string_view bytes);
// The value at `path` in `bytes`, copied out so that it does not depend on the buffer.
Result GetBytes(std::string_view bytes, std::string_view path);

// True when the whole input is exactly one well-formed JSON value, with space, tab, line feed
// and carriage return allowed around it. Nesting is not limited; UTF-8 is not checked.
bool Valid(std::string_view text);
bool ValidBytes(std::string_view bytes);

}  // namespace jetpath
