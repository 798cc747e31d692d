// Small text helpers used all over the system: the quoted form in which messages print texts
// (`"a\tb"` with escapes), ASCII case-insensitive comparison, trimming and splitting.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A double-quoted text with escapes: \a \b \f \n \r \t \v \\ \" for those characters, \xNN
// for other control bytes and bytes that are no UTF-8, \uNNNN or \UNNNNNNNN for characters
// that do not print; everything printable as itself.
std::string Quote(std::string_view text);

// Equal when equal after folding ASCII letters to lower case.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view text);  // ASCII letters only
std::string ToUpper(std::string_view text);  // ASCII letters only

// The boolean words of settings and switches: 1, t, T, TRUE, true, True and 0, f, F, FALSE,
// false, False; anything else is none.
std::optional<bool> ParseBool(std::string_view text);

// Where the user information of a URL whose authority begins at `start` ends: the last "@"
// before the first "/", "?" or "#" that follows its first "@", so that a password written with
// one of those unescaped is still all of it. npos when there is none.
std::size_t URLLoginEnd(std::string_view text, std::size_t start);

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

// The pieces between separators; an empty text gives one empty piece, as a text with no
// separator gives itself. `sep` must not be empty.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);

}  // namespace base
