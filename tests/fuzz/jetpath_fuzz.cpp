// JSON text and a path together: the first line is the path, the rest the text. Evaluation
// ends without reading outside the text, results stay readable after the copy they came from
// is gone, and a text that validates also parses.
//
// Paths are written in code and never read from outside, and each "@tostr" may double the text
// it is given, so a path of many modifiers asks for output exponential in their number: paths
// of more than eight modifiers are passed over.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/jetpath/jetpath.h"

namespace {

// Reads every byte the result refers to, so that a view into freed storage is caught.
size_t Touch(const jetpath::Result& r) {
  size_t sum = 0;
  for (char c : r.Raw) sum += static_cast<unsigned char>(c);
  for (char c : r.Str) sum += static_cast<unsigned char>(c);
  sum += r.String().size();
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t split = in.find('\n');
  const std::string_view path = split == std::string_view::npos ? in : in.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? in : in.substr(split + 1);
  if (std::count(path.begin(), path.end(), '@') > 8) return 0;

  volatile size_t sink = 0;
  jetpath::Result found;
  {
    const jetpath::Result doc = jetpath::ParseBytes(text);
    found = doc.Get(path);
    doc.ForEach([&](const jetpath::Result& k, const jetpath::Result& v) {
      sink = sink + Touch(k) + Touch(v);
      return true;
    });
  }
  sink = sink + Touch(found);
  // The paths back to a value are paths too.
  for (const std::string& p : found.Paths(text)) sink = sink + Touch(jetpath::GetBytes(text, p));
  if (const std::string p = found.Path(text); !p.empty()) {
    sink = sink + Touch(jetpath::GetBytes(text, p));
  }
  found.ForEach([&](const jetpath::Result& k, const jetpath::Result& v) {
    sink = sink + Touch(k) + Touch(v);
    return true;
  });
  {
    std::string copy(text);
    const jetpath::Result bytes = jetpath::GetBytes(copy, path);
    copy.assign(copy.size(), '\0');
    copy.shrink_to_fit();
    sink = sink + Touch(bytes);
  }
  if (jetpath::Valid(text) && !jetpath::Parse(text).Exists()) std::abort();
  return 0;
}
