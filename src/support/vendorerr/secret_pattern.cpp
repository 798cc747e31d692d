/*
 * Turns a secret into a regular expression that matches it in mixed spellings, and keeps compiled
 * results. SecretPatternSource joins one charPattern group per character; the characters of a
 * reference such as "&lt;" are themselves spelled through plainSpelling, so a "<" sent as
 * "%26lt%3B" is found too. PatternCache::Get finds or creates an entry under the mutex, compiles
 * it outside, and drops it again if compilation gave nothing.
 */
#include "support/vendorerr/secret_pattern.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/encoding.h"
#include "base/hash.h"

namespace vendorerr {
namespace {

bool isMeta(char c) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  return kMeta.find(c) != std::string_view::npos;
}

// c as a literal of the pattern language; control characters by number, so that the pattern
// text itself never holds one.
void appendLiteral(std::string& out, char32_t c) {
  if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{{{:02x}}}", static_cast<uint32_t>(c));
  } else if (c < 0x80) {
    if (isMeta(static_cast<char>(c))) out += '\\';
    out += static_cast<char>(c);
  } else {
    base::AppendRune(out, c);
  }
}

// Lower-case hexadecimal digits with a to f matching either case.
std::string hexClass(std::string_view digits) {
  std::string out;
  for (const char d : digits) {
    if (d >= 'a' && d <= 'f') {
      out += '[';
      out += d;
      out += static_cast<char>(d - 'a' + 'A');
      out += ']';
    } else {
      out += d;
    }
  }
  return out;
}

std::string jsonEscape(uint32_t unit) { return "\\\\u" + hexClass(fmt::format("{:04x}", unit)); }

std::string plainSpelling(char32_t c) {
  std::string out = "(?:";
  appendLiteral(out, c);
  out += '|';
  std::string utf8;
  base::AppendRune(utf8, c);
  // One escape per UTF-8 byte: U+00E9 is C3 A9 and gives %[cC]3%[aA]9.
  for (const char b : utf8) out += "%" + hexClass(fmt::format("{:02x}", static_cast<uint8_t>(b)));
  if (c == ' ') out += "|\\+";
  out += '|';
  // JSON writes characters beyond U+FFFF as a surrogate pair: U+1F600 gives d83d and de00. The low
  // half needs no subtraction, as 0x10000 has its low ten bits clear.
  if (c > 0xFFFF) {
    out += jsonEscape(((c - 0x10000) >> 10) + 0xD800);
    out += jsonEscape((c & 0x3FF) | 0xDC00);
  } else {
    out += jsonEscape(c);
  }
  switch (c) {
    case '"':
      out += "|\\\\\"";
      break;
    case '/':
      out += "|\\\\/";
      break;
    case '\\':
      out += "|\\\\\\\\";
      break;
    case '\b':
      out += "|\\\\b";
      break;
    case '\f':
      out += "|\\\\f";
      break;
    case '\n':
      out += "|\\\\n";
      break;
    case '\r':
      out += "|\\\\r";
      break;
    case '\t':
      out += "|\\\\t";
      break;
    default:
      break;
  }
  out += ')';
  return out;
}

char32_t asciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
char32_t asciiUpper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Only ASCII text is spelled with folding (reference digits and the x), so ASCII case is all
// there is to fold.
std::string spelled(std::string_view text, bool fold) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += base::DecodeRune(text, i, c);
    // Digits have no case, so only letters get both alternatives.
    if (fold && asciiLower(c) != asciiUpper(c)) {
      out += "(?:" + plainSpelling(asciiLower(c)) + "|" + plainSpelling(asciiUpper(c)) + ")";
    } else {
      out += plainSpelling(c);
    }
  }
  return out;
}

struct EntityNames {
  char32_t c;
  std::string_view lower;
  std::string_view upper;  // empty when HTML has no upper-case name
};
constexpr EntityNames kEntities[] = {{'"', "quot", "QUOT"},
                                     {'\'', "apos", ""},
                                     {'<', "lt", "LT"},
                                     {'>', "gt", "GT"},
                                     {'&', "amp", "AMP"}};

// For "<", code 60, the group takes the plain spellings, "&#60;", "&#x3c;", "&lt;" and "&LT;",
// with any number of zeros ahead of the digits. The pieces shared by all characters are built
// once.
std::string charPattern(char32_t c) {
  static const std::string A = spelled("&", false);
  static const std::string H = spelled("#", false);
  static const std::string S = spelled(";", false);
  static const std::string Z = "(?:" + plainSpelling('0') + ")*";
  static const std::string X = spelled("x", true);
  const auto code = static_cast<uint32_t>(c);
  std::string out = "(?:" + plainSpelling(c);
  out += "|" + A + H + Z + spelled(fmt::format("{}", code), false) + S;
  out += "|" + A + H + X + Z + spelled(fmt::format("{:x}", code), true) + S;
  for (const EntityNames& e : kEntities) {
    if (e.c == c) out += "|" + A + spelled(e.lower, false) + S;
  }
  for (const EntityNames& e : kEntities) {
    if (e.c == c && !e.upper.empty()) out += "|" + A + spelled(e.upper, false) + S;
  }
  out += ')';
  return out;
}

}  // namespace

std::string SecretPatternSource(std::string_view form) {
  std::string out;
  for (size_t i = 0; i < form.size();) {
    char32_t c;
    i += base::DecodeRune(form, i, c);
    out += charPattern(c);
  }
  return out;
}

std::optional<base::Regex> SecretPattern(std::string_view form) {
  if (form.size() > kMaxPatternForm) return std::nullopt;
  auto re = base::Regex::Compile(SecretPatternSource(form));
  if (!re) return std::nullopt;
  return std::move(*re);
}

PatternCache& PatternCache::Shared() {
  static PatternCache cache;
  return cache;
}

size_t PatternCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<PatternCache::Entry> PatternCache::lookup(const std::string& key) {
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(key); it != entries_.end()) {
    // splice moves the node without invalidating iterators, so the one stored in entries_ stays
    // good.
    recency_.splice(recency_.begin(), recency_, it->second);
    return *it->second;
  }
  // The least recently used entry goes from the map first, because its key is read from the list
  // node. A caller still holding the entry keeps it alive through its shared_ptr. The empty test
  // matters for capacity 0, where there may be no last element yet.
  if (entries_.size() >= capacity_ && !recency_.empty()) {
    entries_.erase(recency_.back()->key);
    recency_.pop_back();
  }
  auto entry = std::make_shared<Entry>();
  entry->key = key;
  recency_.push_front(entry);
  entries_.emplace(key, recency_.begin());
  return entry;
}

void PatternCache::forget(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(entry->key);
  // The entry may have been evicted, and its key may by now belong to a newer one, which has to
  // stay; so the pointers are compared, not just the keys.
  if (it == entries_.end() || *it->second != entry) return;
  recency_.erase(it->second);
  entries_.erase(it);
}

std::optional<base::Regex> PatternCache::Get(std::string_view form) {
  if (form.size() > kMaxPatternForm) return std::nullopt;
  const std::shared_ptr<Entry> entry = lookup(std::string(base::DigestBytes(base::Sha256(form))));
  std::call_once(entry->once, [&] { entry->pattern = SecretPattern(form); });
  // Callers that waited for the same failed entry get here too; after the first, forget finds
  // nothing or another entry and returns.
  if (!entry->pattern) forget(entry);
  return entry->pattern;
}

}  // namespace vendorerr
