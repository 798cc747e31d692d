// A marker for vendor failures that persist while an adapter keeps running and retrying. The
// marked error reads as the original, and tests true both for the marker and for whatever the
// original wraps.
#pragma once

#include <optional>

#include "base/error.h"

namespace utils {

inline constexpr base::ErrorId ErrPersistentVendorFailure{
    "persistent vendor failure; adapter still running and retrying"};

base::Error PersistentVendorFailure(const base::Error& err);
std::optional<base::Error> PersistentVendorFailure(const std::optional<base::Error>& err);

}  // namespace utils
