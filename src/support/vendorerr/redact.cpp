/*
 * Takes credentials out of a vendor's text while that text is being decoded. Redact derives two
 * things from the same secrets: matchers, which redactionStep applies inside Canonicalize's
 * callback, and plain forms, which sweepResidue looks for once the text has settled. A step
 * removes the secrets first, then normalizes quote references, then runs the generic rules, which
 * need no knowledge of the secrets. Secret patterns come from the shared PatternCache, and a form
 * without a pattern falls back to literal search.
 */
#include "support/vendorerr/redact.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/encoding.h"
#include "base/regex.h"
#include "support/vendorerr/decode.h"
#include "support/vendorerr/secret_pattern.h"

namespace vendorerr {
namespace {

// Secrets this short would match ordinary words; only the generic rules apply to them.
constexpr size_t kMinSecret = 4;
// The residue sweep removes any run of this many bytes of a secret.
constexpr size_t kResidueWindow = 6;

std::string replaceSpaces(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '+');
  return text;
}

std::string canonicalSecret(std::string_view secret) {
  std::optional<std::string> canon = Canonicalize(secret);
  return canon ? std::move(*canon) : std::string(secret);
}

// Longer entries must be replaced before shorter ones they contain: with "abcd" ahead of "abcdef",
// the text "abcdef" would become "[REDACTED]ef" and keep its tail.
void stableLongestFirst(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

struct Matchers {
  std::vector<base::Regex> Patterns;
  std::vector<std::string> Literals;
};

Matchers secretMatchers(std::span<const std::string> secrets) {
  std::vector<std::string> trimmed;
  for (const std::string& s : secrets) trimmed.emplace_back(TrimSecret(s));
  stableLongestFirst(trimmed);
  Matchers m;
  std::set<std::string> seen;
  for (const std::string& secret : trimmed) {
    if (secret.size() < kMinSecret || !seen.insert(secret).second) continue;
    const std::string canon = canonicalSecret(secret);
    for (const std::string* form : {&secret, &canon}) {
      if (form == &canon && canon == secret) break;
      // No pattern means the form is over 256 bytes or did not compile; its spellings are then
      // searched as literals, including the one with "+" for spaces.
      if (std::optional<base::Regex> re = PatternCache::Shared().Get(*form)) {
        m.Patterns.push_back(std::move(*re));
      } else {
        const std::string one[] = {*form};
        for (std::string& f : SecretForms(one)) m.Literals.push_back(std::move(f));
      }
    }
  }
  return m;
}

// Goes from left to right without overlap. The needle must not be empty: find would return the
// same position for ever and the loop would not end.
std::string replaceLiteral(std::string_view text, std::string_view needle) {
  std::string out;
  size_t last = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, last)) {
    out.append(text.substr(last, at - last));
    out += kRedacted;
    last = at + needle.size();
  }
  out.append(text.substr(last));
  return out;
}

const base::Regex& quoteEntities() {
  static const base::Regex re =
      base::Regex::Compile(
          R"re(&#0*(?:34|39|60|62);|&#[xX]0*(?:22|27|3[cCeE]);|&(?:QUOT|LT|GT);)re")
          .value();
  return re;
}

// Every spelling of a quote or angle bracket reference as its lower-case name, so that the
// generic rules need to know only those names.
std::string normalizeQuoteEntities(std::string_view text) {
  return quoteEntities().ReplaceAll(text, [](const base::Match& m) -> std::string {
    const std::string_view ref = m.Groups[0];
    char c;
    if (ref[1] != '#') {
      c = ref[1] == 'Q' ? '"' : ref[1] == 'L' ? '<' : '>';
    } else {
      const bool hex = ref[2] == 'x' || ref[2] == 'X';
      // Cuts off "&#" or "&#x" and the closing ";": "&#x3C;" has 6 characters, so 2 are taken from
      // index 3, giving "3C", which is "<". The pattern admits only zeros ahead of the two digits,
      // so stoi cannot overflow.
      const std::string digits(ref.substr(hex ? 3 : 2, ref.size() - (hex ? 4 : 3)));
      c = static_cast<char>(std::stoi(digits, nullptr, hex ? 16 : 10));
    }
    switch (c) {
      case '"':
        return "&quot;";
      case '\'':
        return "&apos;";
      case '<':
        return "&lt;";
      default:
        return "&gt;";
    }
  });
}

// With KeepGroup the text of group 1 stays in front of After. After is a view and must refer to
// storage that lives as long as the rules, as the literals below do.
struct GenericRule {
  base::Regex Pattern;
  bool KeepGroup;
  std::string_view After;
};

const std::vector<GenericRule>& genericRules() {
  static const std::vector<GenericRule> rules = [] {
    auto rule = [](std::string_view p, bool keep, std::string_view after) {
      return GenericRule{base::Regex::Compile(p).value(), keep, after};
    };
    std::vector<GenericRule> r;
    r.push_back(rule(
        R"re((?i)\b([a-z][a-z0-9+.-]*(?::|%3a)(?:\\?/|%2f){2})(?:\\"[^\s"'<>,:}\]@\\]|\\[^"]|[^\s"'<>])*(?:\\")?(?:@|%40))re",
        true, "[REDACTED]@"));
    // Parameters of a query or fragment: "?code=abc&state=1" becomes "?code=[REDACTED]&state=1".
    // "&amp;" ends a value, since it separates parameters; the ";" among the leading characters
    // then lets the next name match.
    r.push_back(rule(
        R"re((?i)([?&;#](?:token|access_token|refresh_token|id_token|code|key|api_?key|secret|client_secret|client_assertion|assertion|password|passwd|pwd|sig|signature|session|session_?id|sid|auth|authorization|x-amz-signature)=)(?:\\"[^&;#\s"'<>,:}\]\\]|\\[^"]|&(?-i:#[0-9]+|#[xX][0-9a-fA-F]+|(?:[b-fh-km-pr-zA-Z]|a[0-9a-lnoq-zA-Z]|am[0-9a-oq-zA-Z]|amp[0-9a-zA-Z]|ap[0-9a-np-zA-Z]|apo[0-9a-rt-zA-Z]|apos[0-9a-zA-Z]|q[0-9a-tv-zA-Z]|qu[0-9a-np-zA-Z]|quo[0-9a-su-zA-Z]|quot[0-9a-zA-Z]|l[0-9a-su-zA-Z]|lt[0-9a-zA-Z]|g[0-9a-su-zA-Z]|gt[0-9a-zA-Z])[a-zA-Z0-9]*);|&(?:quot|apos|lt|gt);[^&;#\s"'<>,:}\]\\]|[^&;#\s"'<>])+)re",
        true, "[REDACTED]"));
    r.push_back(rule(
        R"re((?i)(\bsig=)(?:&(?-i:#[0-9]+|#[xX][0-9a-fA-F]+|(?:[b-zA-Z]|a[a-ln-zA-Z]|am[a-oq-zA-Z]|amp[a-zA-Z0-9])[a-zA-Z0-9]*);|[^&\s"';,])+)re",
        true, "[REDACTED]"));
    // The name must be followed by "=", so "SharedAccessKeyName=n" stays readable. A reference is
    // taken whole, as its ";" would otherwise end the value early and leave the rest in the text.
    r.push_back(rule(
        R"re((?i)(SharedAccessKey\s*=)(?:&(?:#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z][a-zA-Z0-9]*);|[^;\s"'])+)re",
        true, "[REDACTED]"));
    r.push_back(rule(
        R"re((?i)SharedAccessSignature\s+(?:&(?:#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z][a-zA-Z0-9]*);|[^\s"'])+)re",
        false, "SharedAccessSignature [REDACTED]"));
    // The scheme word is consumed along with the value; without that, "Authorization: Basic abc"
    // would lose only "Basic" and keep "abc".
    r.push_back(rule(
        R"re((?i)(authorization["']?\s*[:=]\s*["']?)(?:(?:bearer|basic|ssws)\s+)?(?:&(?:#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z][a-zA-Z0-9]*);|[^\s"',;}])+)re",
        true, "[REDACTED]"));
    r.push_back(rule(
        R"re((?i)\b(bearer|ssws)\s+(?:&(?:#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z][a-zA-Z0-9]*);|[A-Za-z0-9._~+/=-]){16,})re",
        true, " [REDACTED]"));
    r.push_back(rule(
        R"re((?i)(["']?(?:access_token|refresh_token|id_token|client_secret|client_assertion|api_?key|password|secret)["']?\s*[:=]\s*["']?)(?:&(?-i:#[0-9]+|#[xX][0-9a-fA-F]+|(?:[b-zA-Z]|a[a-ln-zA-Z]|am[a-oq-zA-Z]|amp[a-zA-Z0-9])[a-zA-Z0-9]*);|[^"'&\s,;}])+)re",
        true, "[REDACTED]"));
    return r;
  }();
  return rules;
}

std::string applyGenericRules(std::string text) {
  for (const GenericRule& rule : genericRules()) {
    text = rule.Pattern.ReplaceAll(text, [&](const base::Match& m) {
      std::string out;
      if (rule.KeepGroup && m.Has(1)) out.append(m.Groups[1]);
      out += rule.After;
      return out;
    });
  }
  return text;
}

bool isCollapsible(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Each run of white space that holds more than spaces becomes one space.
std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!isCollapsible(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    bool breaks = false;
    while (end < text.size() && isCollapsible(text[end])) breaks |= text[end++] != ' ';
    if (breaks) {
      out += ' ';
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

std::string redactionStep(std::string_view text, int pass, bool collapse, const Matchers& m) {
  std::string s(text);
  for (const base::Regex& re : m.Patterns) {
    s = re.ReplaceAll(s, [](const base::Match&) { return std::string(kRedacted); });
  }
  for (const std::string& literal : m.Literals) s = replaceLiteral(s, literal);
  s = applyGenericRules(normalizeQuoteEntities(s));
  // Collapsing waits until the matchers have run, since a secret with a line break inside would
  // not be found once that break had become a space. Only pass 0 does it.
  if (pass == 0 && collapse) s = collapseWhiteSpace(s);
  return s;
}

struct Span {
  size_t lo;
  size_t hi;
};

// Whatever the patterns missed of a secret (a piece of it, a spelling they do not know) goes
// here: every occurrence of any 6 consecutive bytes of a form, or of a whole shorter form.
std::string sweepResidue(std::string_view text, const std::vector<std::string>& forms) {
  // windows[w] holds the pieces that are w bytes long; index 0 stays unused. The views point into
  // forms, which must not change while they are in use.
  std::unordered_set<std::string_view> windows[kResidueWindow + 1];
  for (const std::string& form : forms) {
    const size_t w = std::min(form.size(), kResidueWindow);
    if (w == 0) continue;
    for (size_t k = 0; k + w <= form.size(); ++k)
      windows[w].insert(std::string_view(form).substr(k, w));
  }
  std::vector<Span> spans;
  for (size_t i = 0; i < text.size(); ++i) {
    for (size_t w = 1; w <= kResidueWindow && i + w <= text.size(); ++w) {
      if (!windows[w].empty() && windows[w].count(text.substr(i, w))) spans.push_back({i, i + w});
    }
  }
  if (spans.empty()) return std::string(text);
  // Spans come in order of their start already.
  std::string out;
  size_t last = 0;
  size_t k = 0;
  // Overlapping and touching spans become one marker. With the form "abcdefgh", the text
  // "xabcdefgy" has hits at [1,7) and [2,8), which merge to [1,8) and give "x[REDACTED]y".
  while (k < spans.size()) {
    Span merged = spans[k++];
    while (k < spans.size() && spans[k].lo <= merged.hi)
      merged.hi = std::max(merged.hi, spans[k++].hi);
    out.append(text.substr(last, merged.lo - last));
    out += kRedacted;
    last = merged.hi;
  }
  out.append(text.substr(last));
  // Spans are cut by bytes and may split a multi-byte character; what is left of it becomes "?".
  return base::ToValidUTF8(out, "?");
}

}  // namespace

std::string_view TrimSecret(std::string_view secret) {
  size_t lo = 0;
  while (lo < secret.size()) {
    char32_t c;
    const size_t n = base::DecodeRune(secret, lo, c);
    if (!base::IsUnicodeSpace(c)) break;
    lo += n;
  }
  size_t hi = secret.size();
  while (hi > lo) {
    // Step back over one character: continuation bytes, then its lead byte.
    size_t start = hi - 1;
    while (start > lo && (static_cast<unsigned char>(secret[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    const size_t n = base::DecodeRune(secret, start, c);
    // When the character decoded at start does not end exactly at hi, the bytes are malformed and
    // trimming stops there.
    if (start + n != hi || !base::IsUnicodeSpace(c)) break;
    hi = start;
  }
  return secret.substr(lo, hi - lo);
}

std::vector<std::string> SecretForms(std::span<const std::string> secrets) {
  std::vector<std::string> forms;
  for (const std::string& s : secrets) {
    const std::string_view secret = TrimSecret(s);
    if (secret.size() < kMinSecret) continue;
    std::string canon = canonicalSecret(secret);
    forms.emplace_back(secret);
    forms.push_back(replaceSpaces(std::string(secret)));
    forms.push_back(replaceSpaces(canon));
    forms.push_back(std::move(canon));
  }
  // unique drops only neighbours, hence the sort. The stable sort by length afterwards keeps forms
  // of equal length in byte order, so the result does not depend on the order of the secrets.
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  stableLongestFirst(forms);
  return forms;
}

std::string Redact(std::string_view text, bool collapse, std::span<const std::string> secrets) {
  const std::vector<std::string> residue = SecretForms(secrets);
  const Matchers matchers = secretMatchers(secrets);
  std::optional<std::string> settled = Canonicalize(text, [&](std::string_view s, int pass) {
    return redactionStep(s, pass, collapse, matchers);
  });
  // Text that has not settled may hide a secret under another layer of encoding, so none of it is
  // passed on.
  if (!settled) return std::string(kUndecodable);
  return sweepResidue(*settled, residue);
}

}  // namespace vendorerr
