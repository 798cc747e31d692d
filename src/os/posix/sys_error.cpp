#include "os/posix/sys_error.h"

#include <string.h>

namespace os::posix {

base::Error SysError(std::string_view what, int err) {
  char buf[128];
  // The GNU strerror_r returns its text; the buffer is only used for unknown numbers.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  base::ErrorKind kind = base::ErrorKind::kIO;
  if (err == ENOENT || err == ENOTDIR) kind = base::ErrorKind::kNotFound;
  if (err == EACCES || err == EPERM) kind = base::ErrorKind::kDenied;
  if (err == EINVAL || err == ENAMETOOLONG) kind = base::ErrorKind::kInvalid;
  return base::Error(std::string(what) + ": " + text, kind);
}

}  // namespace os::posix
