/*
 * Exercises the file functions on a real Windows file system: sharing an open file with a writer
 * that renames and deletes it, UTF-8 names, and the kinds and texts of errors. Each test works in
 * a temporary directory of its own, which the fixture creates.
 */
#include "os/files.h"

#include <gtest/gtest.h>

#include "child.h"
#include "os/path.h"

namespace os {
namespace {

// The framework builds a new fixture for each test, so the member initializer gives each one a
// fresh directory.
class WindowsFiles : public ::testing::Test {
 protected:
  std::string dir = testing::TempDir();
  std::string At(std::string_view name) { return Join({dir, name}); }
};

// A followed log must not stop its writer from rotating or deleting it.
TEST_F(WindowsFiles, AnOpenFileCanBeRenamedDeletedAndStillRead) {
  ASSERT_TRUE(WriteFile(At("app.log"), "0123456789").has_value());
  auto f = File::Open(At("app.log"));
  ASSERT_TRUE(f.has_value());
  auto before = f->Stat();
  ASSERT_TRUE(before.has_value());
  EXPECT_NE(before->Id, FileId{});

  ASSERT_TRUE(Rename(At("app.log"), At("app.log.1")).has_value());
  ASSERT_TRUE(WriteFile(At("app.log"), "fresh").has_value());
  // Identity belongs to the file, not to its name: the handle's file is now app.log.1, and the new
  // app.log is another one.
  EXPECT_TRUE(SameFile(*before, *Stat(At("app.log.1"))));
  EXPECT_FALSE(SameFile(*before, *Stat(At("app.log"))));
  // Appending through another handle while we read.
  {
    auto w = File::OpenAppend(At("app.log.1"));
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->Write("ab").has_value());
  }
  ASSERT_TRUE(Remove(At("app.log.1")).has_value());

  char buf[16];
  // Four bytes from offset 6 of 0123456789 are 6789.
  EXPECT_EQ(f->ReadAt(buf, 4, 6).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(f->Read(buf, sizeof buf).value_or(0), 12u);  // ReadAt left the position alone
  EXPECT_EQ(std::string(buf, 12), "0123456789ab");
  // The fallback of 99 tells a failed read from the zero that means the end of the file.
  EXPECT_EQ(f->Read(buf, sizeof buf).value_or(99), 0u);
  // Offset 100 lies beyond the 12 bytes, which counts as the end and not as an error.
  EXPECT_EQ(f->ReadAt(buf, 4, 100).value_or(99), 0u);
}

TEST_F(WindowsFiles, NamesAreUTF8ThroughEveryCall) {
  const std::string name = "\xc5\xbc\xc3\xb3\xc5\x82w-\xe6\x97\xa5\xe6\x9c\xac.log";  // żółw-日本
  const std::string sub = At("\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5");  // данные
  ASSERT_TRUE(MkdirAll(sub).has_value());
  // The content holds a CR LF pair and a 0x1A byte, which text mode in the C runtime would alter;
  // they must come back unchanged.
  ASSERT_TRUE(WriteFileAtomic(Join({sub, name}), "bytes\r\n\x1a").has_value());
  EXPECT_EQ(ReadFile(Join({sub, name})).value_or(""), "bytes\r\n\x1a");
  auto entries = ReadDir(sub);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);  // the temporary file is gone
  EXPECT_EQ((*entries)[0].Name, name);
  EXPECT_EQ(Stat(Join({sub, name}))->Name, name);
}

TEST_F(WindowsFiles, ErrorsHaveTheirKinds) {
  auto missing = ReadFile(At("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  EXPECT_TRUE(missing.error().Text().starts_with("open " + At("none") + ": "))
      << missing.error().Text();
  // Windows has a separate error code for a missing directory on the way; it must map to the same
  // kind as a missing file.
  EXPECT_TRUE(Stat(At("none\\deeper")).error().Is(base::ErrorKind::kNotFound));

  ASSERT_TRUE(WriteFile(At("ro"), "x", 0444).has_value());
  EXPECT_EQ(Stat(At("ro"))->Mode, 0444u);
  // DeleteFileW refuses a file with the read-only attribute, so Remove has to deal with that.
  ASSERT_TRUE(Remove(At("ro")).has_value());  // as POSIX allows

  ASSERT_TRUE(MkdirAll(At("d\\e")).has_value());
  EXPECT_TRUE(Stat(At("d"))->IsDir);
  EXPECT_FALSE(Remove(At("d")).has_value());  // not empty
  ASSERT_TRUE(WriteFile(At("plain"), "x").has_value());
  EXPECT_FALSE(MkdirAll(At("plain\\x")).has_value());
  // The fallback has one entry, so a failed listing does not look like an empty directory.
  EXPECT_EQ(ReadDir(At("d\\e")).value_or(std::vector<DirEntry>{DirEntry{}}).size(), 0u);
}

}  // namespace
}  // namespace os
