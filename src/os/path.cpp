#include "os/path.h"

#include <algorithm>

#include "base/encoding.h"
#include "os/env.h"
#include "os/files.h"
#include "os/path_syntax.h"

namespace os {

using base::Error;
using base::Expected;

using detail::IsSeparator;
using detail::VolumeNameLength;

namespace {

std::string_view sepString() {
  static const char sep[2] = {PathSeparator(), '\0'};
  return std::string_view(sep, 1);
}

size_t lastSeparator(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string Clean(std::string_view path) {
  const size_t volLen = VolumeNameLength(path);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (IsSeparator(c)) c = PathSeparator();
  }
  path.remove_prefix(volLen);
  if (path.empty()) {
    // A UNC share stands alone; a drive letter alone means that drive's working directory.
    return volLen > 2 ? vol : vol + ".";
  }
  const char sep = PathSeparator();
  const bool rooted = IsSeparator(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer back up
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  auto endsElement = [&](size_t i) { return i == n || IsSeparator(path[i]); };
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && endsElement(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && endsElement(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != sep) out.pop_back();
        if (out.size() > dotdot && out.back() == sep) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !IsSeparator(path[r]); ++r) out += path[r];
    }
  }
  return vol + (out.empty() ? "." : out);
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += PathSeparator();
    joined.append(e);
  }
  return joined.empty() ? std::string() : Clean(joined);
}

std::string Dir(std::string_view path) {
  const size_t volLen = VolumeNameLength(path);
  const size_t sep = lastSeparator(path);
  const std::string_view rest = sep == std::string_view::npos || sep < volLen
                                    ? std::string_view()
                                    : path.substr(volLen, sep + 1 - volLen);
  const std::string dir = Clean(rest);
  if (volLen > 2 && dir == ".") return std::string(path.substr(0, volLen));
  return std::string(path.substr(0, volLen)) + dir;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(std::min(VolumeNameLength(path), path.size()));
  if (path.empty()) return std::string(sepString());
  const size_t sep = lastSeparator(path);
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && !IsSeparator(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

Expected<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  TRY_ASSIGN(const std::string wd, WorkingDir());
  return Join({wd, path});
}

namespace {

// One character of a class, possibly escaped; fails on a malformed class.
Expected<char32_t> classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Error(ErrBadPattern);
  if (chunk[0] == '\\' && detail::PatternsHaveEscapes()) {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Error(ErrBadPattern);
  }
  char32_t r;
  const size_t n = base::DecodeRune(chunk, 0, r);
  if (r == base::kRuneError && n == 1) return Error(ErrBadPattern);
  chunk.remove_prefix(n);
  if (chunk.empty()) return Error(ErrBadPattern);
  return r;
}

// Splits off a leading run of stars and the pattern up to the next star outside a class.
std::string_view scanChunk(std::string_view& pattern, bool& star) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && detail::PatternsHaveEscapes()) {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  const std::string_view chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return chunk;
}

// Matches chunk against the start of s; on success `rest` is what follows. After a mismatch
// the chunk is still read to the end, so that a malformed pattern is always reported.
Expected<bool> matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    if (chunk[0] == '[') {
      char32_t r = 0;
      if (!failed) s.remove_prefix(base::DecodeRune(s, 0, r));
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      for (int ranges = 0;; ++ranges) {
        if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        TRY_ASSIGN(const char32_t lo, classChar(chunk));
        char32_t hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          TRY_ASSIGN(hi, classChar(chunk));
        }
        if (lo <= r && r <= hi) match = true;
      }
      if (match == negated) failed = true;
    } else if (chunk[0] == '?') {
      if (!failed) {
        if (IsSeparator(s[0])) failed = true;
        char32_t r;
        s.remove_prefix(base::DecodeRune(s, 0, r));
      }
      chunk.remove_prefix(1);
    } else {
      if (chunk[0] == '\\' && detail::PatternsHaveEscapes()) {
        chunk.remove_prefix(1);
        if (chunk.empty()) return Error(ErrBadPattern);
      }
      if (!failed) {
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

bool hasMeta(std::string_view path) {
  return path.find_first_of(detail::PatternsHaveEscapes() ? "*?[\\" : "*?[") !=
         std::string_view::npos;
}

bool hasSeparator(std::string_view name) {
  for (char c : name) {
    if (IsSeparator(c)) return true;
  }
  return false;
}

}  // namespace

Expected<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    const std::string_view chunk = scanChunk(pattern, star);
    if (star && chunk.empty()) return !hasSeparator(name);
    std::string_view rest;
    auto ok = matchChunk(chunk, name, rest);
    // The last chunk must use up the name, else a later start under the star may still fit.
    if (ok && *ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!ok) return ok;
    bool found = false;
    if (star) {
      for (size_t i = 0; i < name.size() && !IsSeparator(name[i]); ++i) {
        auto skip = matchChunk(chunk, name.substr(i + 1), rest);
        if (!skip) return skip;
        if (*skip) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          found = true;
          break;
        }
      }
    }
    if (found) continue;
    // Before answering no, make sure the rest of the pattern is well formed.
    while (!pattern.empty()) {
      const std::string_view next = scanChunk(pattern, star);
      TRY(matchChunk(next, "", rest));
    }
    return false;
  }
  return name.empty();
}

namespace {

Expected<void> globDir(const std::string& dir, std::string_view pattern,
                       std::vector<std::string>& out) {
  auto st = Stat(dir);
  if (!st || !st->IsDir) return {};  // unreadable directories simply give no matches
  auto entries = ReadDir(dir);
  if (!entries) return {};
  for (const DirEntry& e : *entries) {
    TRY_ASSIGN(const bool matched, Match(pattern, e.Name));
    if (matched) out.push_back(Join({dir, e.Name}));
  }
  return {};
}

}  // namespace

Expected<std::vector<std::string>> Glob(std::string_view pattern) {
  TRY(Match(pattern, ""));
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    if (Lstat(std::string(pattern))) out.emplace_back(pattern);
    return out;
  }
  const size_t volLen = VolumeNameLength(pattern);
  const size_t slash = lastSeparator(pattern);
  const std::string_view file =
      slash == std::string_view::npos ? pattern.substr(volLen) : pattern.substr(slash + 1);
  // The directory part without its trailing separator, except for a root itself.
  std::string dir = slash == std::string_view::npos
                        ? (volLen > 0 ? std::string(pattern.substr(0, volLen)) : std::string("."))
                    : slash == volLen ? std::string(pattern.substr(0, slash + 1))
                                      : std::string(pattern.substr(0, slash));
  if (!hasMeta(dir)) {
    TRY(globDir(dir, file, out));
    return out;
  }
  if (dir == pattern) return Error(ErrBadPattern);
  TRY_ASSIGN(const std::vector<std::string> dirs, Glob(dir));
  for (const std::string& d : dirs) TRY(globDir(d, file, out));
  return out;
}

}  // namespace os
