// REST paths are built from segments, each escaped so that a value can never add a segment,
// climb out of its place or change the query.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace halvora {

// Joins the segments with "/", escaping each one; an empty segment, "." and ".." are refused.
base::Expected<std::string> PathOf(std::initializer_list<std::string_view> segments);

// The escaped form of one path segment (a slash becomes %2F).
std::string EscapePathSegment(std::string_view segment);

}  // namespace halvora
