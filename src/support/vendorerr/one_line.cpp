// OneLine and TrimCut: the last steps before a redacted text goes into a log line.
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/regex.h"
#include "support/vendorerr/redact.h"

namespace vendorerr {
namespace {

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// White space other than the controls, which are handled on their own.
bool isOtherSpace(char32_t c) { return !isControl(c) && base::IsUnicodeSpace(c); }

bool isSeparator(char c) {
  static constexpr std::string_view kSeparators = " \t\r\n\"'&,;{}[]";
  return kSeparators.find(c) != std::string_view::npos;
}

// A "%", backslash or "&" sequence that the cut left unfinished.
const base::Regex& incompleteEscape() {
  static const base::Regex re =
      base::Regex::Compile(R"re((?:%[0-9a-fA-F]?|\\u?[0-9a-fA-F]{0,3}|&#?[a-zA-Z0-9]{0,8})$)re")
          .value();
  return re;
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += base::DecodeRune(text, i, c);
    if (isOtherSpace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (isControl(c)) {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
    } else {
      base::AppendRune(out, c);
    }
  }
  return out;
}

std::string TrimCut(std::string_view text, std::span<const std::string> secrets) {
  std::string_view s = text;
  if (base::Match m; incompleteEscape().Find(s, m)) {
    s = s.substr(0, static_cast<size_t>(m.Groups[0].data() - s.data()));
  }
  if (s.ends_with(kRedacted)) s.remove_suffix(kRedacted.size());
  size_t end = s.size();
  while (end > 0 && !isSeparator(s[end - 1])) --end;
  std::string out = base::ToValidUTF8(s.substr(0, end), "");
  for (const std::string& form : SecretForms(secrets)) {
    for (size_t n = form.size() - 1; n >= 4; --n) {
      if (std::string_view(out).ends_with(std::string_view(form).substr(0, n))) {
        out.resize(out.size() - n);
        break;
      }
    }
  }
  return out;
}

}  // namespace vendorerr
