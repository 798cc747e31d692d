/*
 * Wraps an RE2 program and its pattern text in a shared Impl that is not changed once Compile has
 * returned it, which is what lets copies of a Regex share it. Find is the base of the richer
 * calls: FindAll repeats it from a moving offset, and ReplaceAll stitches the text together around
 * what FindAll returns. The groups in a Match are views into the searched text, so that text must
 * outlive them.
 */
#include "base/regex.h"

#include <re2/re2.h>

#include "base/encoding.h"

namespace base {

struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<RE2> re;
};

namespace {

RE2::Options options() {
  RE2::Options o;
  // Without this RE2 would also log bad patterns itself; the caller gets the reason through the
  // returned Error instead.
  o.set_log_errors(false);
  o.set_longest_match(false);  // leftmost-first, as callers' patterns are written for
  return o;
}

// The reason texts that users of our patterns know from their own tools.
const char* reason(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "internal error";
  }
}

}  // namespace

Expected<Regex> Regex::Compile(std::string_view pattern) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options());
  // RE2 reports a bad pattern through ok() rather than by throwing, so this check must come before
  // the object is handed out.
  if (!impl->re->ok()) {
    return Error(std::string("error parsing regexp: ") + reason(impl->re->error_code()) + ": `" +
                     impl->re->error_arg() + "`",
                 ErrorKind::kInvalid);
  }
  return Regex(std::move(impl));
}

const std::string& Regex::Pattern() const { return impl_->pattern; }
size_t Regex::NumGroups() const {
  return static_cast<size_t>(impl_->re->NumberOfCapturingGroups());
}

// The index counts capture groups from 1, so it can be used directly on Match::Groups.
int Regex::GroupIndex(std::string_view name) const {
  const auto& names = impl_->re->NamedCapturingGroups();
  const auto it = names.find(std::string(name));
  return it == names.end() ? -1 : it->second;
}

bool Regex::Search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *impl_->re);
}

bool Regex::FullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *impl_->re);
}

bool Regex::Find(std::string_view text, Match& m, size_t from) const {
  if (from > text.size()) return false;
  // One more than the capture groups, as slot 0 receives the whole match.
  const int n = static_cast<int>(NumGroups()) + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  // The search gets the whole text and a start offset, not a substring, so \b and ^ still take
  // into account what stands before `from`.
  if (!impl_->re->Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                        RE2::UNANCHORED, groups.data(), n)) {
    return false;
  }
  m.Groups.assign(groups.size(), std::string_view());
  for (size_t i = 0; i < groups.size(); ++i) {
    // A group that took no part keeps a null view, while one that matched nothing points into the
    // text with size 0; Has relies on that difference. On failure m is left as it was.
    if (groups[i].data() != nullptr)
      m.Groups[i] = std::string_view(groups[i].data(), groups[i].size());
  }
  return true;
}

std::vector<Match> Regex::FindAll(std::string_view text) const {
  std::vector<Match> all;
  size_t pos = 0;
  // No match has ended yet, so an empty match at offset 0 must not look like a repeat.
  size_t prevEnd = std::string_view::npos;
  Match m;
  // For "x*" over "axb": the empty match at 0 is kept and pos becomes 1, "x" is kept and pos
  // becomes 2, the empty match at 2 touches the end of "x" and is skipped, and the one at 3 is
  // kept. The result is "", "x", "".
  while (pos <= text.size() && Find(text, m, pos)) {
    const size_t begin = static_cast<size_t>(m.Groups[0].data() - text.data());
    const size_t end = begin + m.Groups[0].size();
    if (end == begin && begin == prevEnd) {
      // An empty match where the last one ended: step over one character and look again.
      if (pos >= text.size()) break;
      char32_t r;
      pos += DecodeRune(text, pos, r);
      continue;
    }
    all.push_back(m);
    prevEnd = end;
    if (end > begin) {
      pos = end;
    } else {
      if (end >= text.size()) break;
      char32_t r;
      // An empty match must still move pos forward, or the same match would be found forever. The
      // step is a whole character, so that the search does not resume inside a UTF-8 sequence.
      pos = end + DecodeRune(text, end, r);
    }
  }
  return all;
}

std::string Regex::ReplaceAll(std::string_view text,
                              const std::function<std::string(const Match&)>& fn) const {
  std::string out;
  size_t last = 0;
  // Matches come in order without overlap, so begin is never below last. All are found before fn
  // first runs, and what fn returns is not searched again.
  for (const Match& m : FindAll(text)) {
    const size_t begin = static_cast<size_t>(m.Groups[0].data() - text.data());
    out.append(text.substr(last, begin - last));
    out += fn(m);
    last = begin + m.Groups[0].size();
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace base
