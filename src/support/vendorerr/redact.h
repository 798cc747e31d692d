// Secret redaction for texts that come back from vendors. Error answers echo request data
// (query strings, form bodies, headers, connection strings), often escaped several times over;
// Redact decodes such a text completely and removes every written form of the caller's
// secrets, common credential shapes, and any leftover piece of a secret.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vendorerr {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kUndecodable = "[REDACTED: undecodable content]";

// The text fully decoded, with the secrets (of more than 3 bytes once trimmed) and generic
// credentials replaced by "[REDACTED]". A text that does not settle within five decoding
// passes gives "[REDACTED: undecodable content]" as a whole. With `collapse`, white-space
// runs holding a line break or tab become one space.
std::string Redact(std::string_view text, bool collapse, std::span<const std::string> secrets);

// The text on one line: tab, line feed and carriage return as \t \n \r, other control
// characters as \xNN, runs of other white space as one space, none at either end.
std::string OneLine(std::string_view text);

// A text already cut to a length limit, shortened further to a safe end: no half escape, no
// marker cut in two, no start of a secret left dangling; it ends after a separator.
std::string TrimCut(std::string_view text, std::span<const std::string> secrets);

// Every spelling of the secrets that literal matching and the residue sweep look for: each
// trimmed secret and its decoded form, also with spaces as "+"; longest first.
std::vector<std::string> SecretForms(std::span<const std::string> secrets);

// Trimming of secrets: Unicode white space at both ends.
std::string_view TrimSecret(std::string_view secret);

}  // namespace vendorerr
