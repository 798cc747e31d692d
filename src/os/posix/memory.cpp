#include "os/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace os {
namespace {

struct Mapping {
  uintptr_t lo = 0, hi = 0;
  bool readOnly = false;  // neither writable nor shared: its pages can only be the file's
  bool executable = false;
  bool written = false;  // holds pages of its own (copied on a write, or swapped out)
  std::string path;
};

// The mappings of /proc/self/smaps, or none where there is no such file.
std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    char key[64];
    unsigned long kb = 0;
    // "Anonymous:     12 kB" and the like; a mapping's own line starts with its address range.
    if (std::sscanf(line, "%63[^: ]: %lu", key, &kb) == 2 && std::strchr(key, '-') == nullptr) {
      if (!out.empty() && kb != 0 &&
          (std::strcmp(key, "Anonymous") == 0 || std::strcmp(key, "Swap") == 0)) {
        out.back().written = true;
      }
      continue;
    }
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &pathAt) < 3) continue;
    Mapping m;
    m.lo = lo;
    m.hi = hi;
    m.readOnly = perms[1] == '-' && perms[3] == 'p';
    m.executable = perms[2] == 'x';
    if (pathAt > 0) {
      m.path = line + pathAt;
      while (!m.path.empty() && (m.path.back() == '\n' || m.path.back() == ' ')) m.path.pop_back();
    }
    out.push_back(std::move(m));
  }
  std::fclose(f);
  return out;
}

// Program files: those with code among their mappings, never a data file that something
// else may have mapped.
std::set<std::string> programs(const std::vector<Mapping>& maps) {
  std::set<std::string> out;
  for (const Mapping& m : maps) {
    if (m.executable && !m.path.empty() && m.path[0] == '/') out.insert(m.path);
  }
  return out;
}

// The executable and the libraries it was linked with, as they were before main began, while
// one thread ran. A library that a thread opens later (name lookup and TLS may load one) is
// mapped first as one read-only span and then relocated in pages mapped over it: a listing
// taken in between shows it unwritten, and letting those pages go would undo its relocations
// under the thread that is loading it. So only these files are ever touched.
const std::set<std::string> kStartupPrograms = programs(mappings());

}  // namespace

void ReleaseStartupPages() {
  const std::vector<Mapping> maps = mappings();
  for (const Mapping& m : maps) {
    if (!m.readOnly || m.written || kStartupPrograms.count(m.path) == 0) continue;
    (void)::madvise(reinterpret_cast<void*>(m.lo), m.hi - m.lo, MADV_DONTNEED);
  }
}

}  // namespace os
