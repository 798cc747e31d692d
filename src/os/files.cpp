// What the file functions build from File alone, the same on every system.
#include "os/files.h"

#include "base/encoding.h"
#include "base/hash.h"

namespace os {

using base::Expected;

Expected<std::string> ReadFile(const std::string& path) {
  TRY_ASSIGN(File f, File::Open(path));
  std::string out;
  // The size is only a hint: without it nothing is reserved, and the loop still reads until Read
  // gives 0.
  if (auto st = f.Stat(); st && st->Size > 0) out.reserve(static_cast<size_t>(st->Size) + 1);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    TRY_ASSIGN(const size_t n, f.Read(buf.data(), buf.size()));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

Expected<void> WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  TRY_ASSIGN(File f, File::Create(path, perm));
  TRY(f.Write(data));
  // Close is returned because the destructor would drop its error.
  return f.Close();
}

Expected<void> WriteFileAtomic(const std::string& path, std::string_view data, uint32_t perm) {
  TRY_ASSIGN(const std::string suffix, base::RandomBytes(6));
  const std::string tmp = path + ".tmp-" + base::HexEncode(suffix);
  auto written = [&]() -> Expected<void> {
    TRY_ASSIGN(File f, File::CreateNew(tmp, perm));
    TRY(f.Write(data));
    // Flushed before the rename, so that after a system crash the new name does not stand for data
    // that never reached the disk.
    TRY(f.Sync());
    TRY(f.Close());
    return Rename(tmp, path);
  }();
  if (!written) (void)Remove(tmp);
  return written;
}

}  // namespace os
