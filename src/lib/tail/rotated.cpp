#include "lib/tail/rotated.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <thread>
#include <tuple>

#include "os/path.h"

namespace tail {
namespace {

bool isSeparator(char c) { return c == '.' || c == '-' || c == '_'; }

std::string_view withoutCompression(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSuffixes = {
      ".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".br", ".zip", ".Z"};
  for (std::string_view s : kSuffixes) {
    if (name.size() > s.size() && name.ends_with(s)) return name.substr(0, name.size() - s.size());
  }
  return name;
}

}  // namespace

bool IsCompressedName(std::string_view name) { return withoutCompression(name) != name; }

bool IsRotatedName(std::string_view base, std::string_view name) {
  if (base.empty() || name == base) return false;
  if (name.size() > base.size() + 1 && name.starts_with(base) && isSeparator(name[base.size()])) {
    return true;
  }
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view stem = base.substr(0, dot);
  const std::string_view ext = base.substr(dot);
  const std::string_view plain = withoutCompression(name);
  // The stem, a separator, at least one character that begins with a digit, and the extension.
  if (plain.size() < stem.size() + 2 + ext.size()) return false;
  return plain.starts_with(stem) && plain.ends_with(ext) && isSeparator(plain[stem.size()]) &&
         std::isdigit(static_cast<unsigned char>(plain[stem.size() + 1])) != 0;
}

namespace {

std::vector<Sibling> listOnce(const std::string& filename) {
  std::vector<Sibling> out;
  const std::string dir = os::Dir(filename);
  const std::string base = os::Base(filename);
  base::Expected<std::vector<os::DirEntry>> entries = os::ReadDir(dir);
  if (!entries) return out;
  for (const os::DirEntry& e : *entries) {
    if (e.IsDir || !IsRotatedName(base, e.Name)) continue;
    std::string path = os::Join({dir, e.Name});
    base::Expected<os::FileInfo> st = os::Stat(path);
    if (st && st->IsRegular) out.push_back(Sibling{std::move(path), std::move(*st)});
  }
  return out;
}

bool sameListing(const std::vector<Sibling>& a, const std::vector<Sibling>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Sibling& x, const Sibling& y) {
    return x.Path == y.Path && x.Info.Id == y.Info.Id;
  });
}

}  // namespace

// A rotation that shifts numbered names may run while the folder is listed and each name
// examined: a file can then be missed, or seen under two names. A listing counts once the next
// one finds the same files under the same names. While they differ the rotation is still under
// way, and listing again at once would only race it again: each retry waits a little longer,
// about a quarter of a second in all, for the names to settle.
std::vector<Sibling> ListSiblings(const std::string& filename) {
  std::vector<Sibling> last = listOnce(filename);
  for (int i = 0; i < 20; ++i) {
    std::vector<Sibling> again = listOnce(filename);
    if (sameListing(last, again)) return again;
    last = std::move(again);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << (i / 2), 20)));
  }
  return last;
}

Backlog Between(const std::vector<Sibling>& before, const std::vector<Sibling>& now,
                const os::FileInfo& old, const os::FileId& current) {
  Backlog out;
  for (const Sibling& s : now) {
    if (s.Info.Id == old.Id || s.Info.Id == current || s.Info.Size == 0) continue;
    const auto seen = [&](const Sibling& o) { return o.Info.Id == s.Info.Id; };
    if (std::any_of(out.Files.begin(), out.Files.end(), seen) ||
        std::any_of(out.Lost.begin(), out.Lost.end(), seen)) {
      continue;
    }
    const auto known = std::find_if(before.begin(), before.end(), [&](const Sibling& b) {
      return b.Info.Id == s.Info.Id && b.Info.ModTime == s.Info.ModTime &&
             b.Info.Size == s.Info.Size;
    });
    // Unchanged since the old file was opened: it held the name before, not after. (A renamed
    // file keeps its identity and its times, so a shifted "app.log.1" is still known.)
    if (known != before.end()) continue;
    if (s.Info.ModTime < old.ModTime) continue;
    if (IsCompressedName(os::Base(s.Path))) {
      // A compressor keeps the time of what it compressed: later than the old file's last
      // write, this was one of the files in between.
      if (s.Info.ModTime > old.ModTime) out.Lost.push_back(s);
      continue;
    }
    out.Files.push_back(s);
  }
  std::sort(out.Files.begin(), out.Files.end(), [](const Sibling& a, const Sibling& b) {
    return std::tie(a.Info.ModTime, a.Path) < std::tie(b.Info.ModTime, b.Path);
  });
  return out;
}

std::optional<Sibling> FindSibling(const std::string& filename, const os::FileId& id) {
  for (Sibling& s : ListSiblings(filename)) {
    if (s.Info.Id == id) return std::move(s);
  }
  return std::nullopt;
}

}  // namespace tail
