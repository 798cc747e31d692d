#include "os/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __linux__
#include <dlfcn.h>
#endif

#include <fstream>
#include <sstream>
#include <string>

namespace os {
namespace {

// The resident kB of a program file's mappings that cannot be written: its code and constants.
// `file` is a full path, or a bare name such as "libanl.so.1" for that file in any folder.
long residentReadOnlyKB(const std::string& file) {
  std::ifstream f("/proc/self/smaps");
  std::string line;
  bool ours = false;
  long kb = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first.back() != ':') {
      std::string perms, off, dev, inode, path;
      in >> perms >> off >> dev >> inode >> path;
      ours = (path == file || path.ends_with("/" + file)) && perms[1] == '-';
    } else if (ours && first == "Rss:") {
      long v = 0;
      in >> v;
      kb += v;
    }
  }
  return kb;
}

long residentReadOnlyKB() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  return residentReadOnlyKB(std::string(self, static_cast<size_t>(n)));
}

int twice(int x) { return 2 * x; }
int square(int x) { return x * x; }
int negate(int x) { return -x; }
// Relocated when the program is loaded, so the page that holds it was written although it is
// read-only now: letting it go would bring back the file's unrelocated bytes.
int (*const kTable[])(int) = {twice, square, negate};
const char kText[] = "a constant that lives in the file's read-only data";

TEST(ReleaseStartupPages, LetsGoOfCodeButKeepsWhatWasWritten) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux says which pages were written";
#endif
  const long before = residentReadOnlyKB();
  ASSERT_GT(before, 0);
  ReleaseStartupPages();
  const long after = residentReadOnlyKB();
  EXPECT_LT(after, before);
  int sum = 0;
  for (int (*f)(int) : kTable) sum += f(7);
  EXPECT_EQ(sum, 14 + 49 - 7);
  EXPECT_EQ(std::string(kText), "a constant that lives in the file's read-only data");
  // What was let go comes back when it is used: the rest of the test framework still runs.
  ReleaseStartupPages();
  SUCCEED();
}

// A library opened while the program runs may be half-loaded on another thread when the pages
// are let go, so only the files of the program as it began are ever touched.
TEST(ReleaseStartupPages, LeavesALibraryOpenedLaterAsItIs) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux says which pages were written";
#else
  void* lib = ::dlopen("libanl.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  const long before = residentReadOnlyKB("libanl.so.1");
  ASSERT_GT(before, 0);
  ReleaseStartupPages();
  EXPECT_EQ(residentReadOnlyKB("libanl.so.1"), before);
  ::dlclose(lib);
#endif
}

}  // namespace
}  // namespace os
