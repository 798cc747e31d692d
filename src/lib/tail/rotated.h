// The files beside a followed file that hold its earlier contents under rotated names
// ("app.log.1", "app.log-20260101", "app-20260101.log"). When several rotations pass while the
// follower is behind, the files that held the name in between have been renamed away before
// it reaches them: they are found here, by identity, and read whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.h"

namespace tail {

struct Sibling {
  std::string Path;
  os::FileInfo Info;
};

// Whether `name` is a rotated form of the followed file's `base` name: the base followed by a
// separator (".", "-" or "_") and more, or, for "app.log", "app" and a separator, a part that
// begins with a digit, and ".log" (then perhaps a compression suffix).
bool IsRotatedName(std::string_view base, std::string_view name);
// Whether the name ends as a compressed file's does (".gz", ".xz", ...): its lines cannot be
// read as text.
bool IsCompressedName(std::string_view name);

// The rotated-name siblings of `filename` that exist now. A folder that cannot be listed has
// none: the followed file itself is all there is to read.
std::vector<Sibling> ListSiblings(const std::string& filename);

struct Backlog {
  std::vector<Sibling> Files;  // to be read whole, oldest first
  std::vector<Sibling> Lost;   // compressed before they were reached
};

// The siblings that took the name after `old` and before the file `current` that holds it now:
// those that are not in `before` (the siblings when `old` was opened), or have changed since,
// and that were written no earlier than `old` last was. Empty files hold nothing to read.
Backlog Between(const std::vector<Sibling>& before, const std::vector<Sibling>& now,
                const os::FileInfo& old, const os::FileId& current);

// The sibling of `filename` that is the file `id`, wherever the rotation has renamed it to.
std::optional<Sibling> FindSibling(const std::string& filename, const os::FileId& id);

}  // namespace tail
