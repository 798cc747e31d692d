#include "os/env.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "os/posix/sys_error.h"

extern char** environ;

namespace os {

using base::Error;
using base::Expected;

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Expected<void> Setenv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return posix::SysError("setenv " + std::string(name));
  }
  return {};
}

Expected<void> Unsetenv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) {
    return posix::SysError("unsetenv " + std::string(name));
  }
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Expected<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return posix::SysError("readlink /proc/self/exe");
  std::string path(buf, static_cast<size_t>(n));
  // A binary replaced while running (an upgrade) still reports its old path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

Expected<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return posix::SysError("gethostname");
  return std::string(buf);
}

Expected<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Error("$HOME is not defined", base::ErrorKind::kNotFound);
  return home;
}

Expected<std::string> UserCacheDir() {
  std::string dir = Getenv("XDG_CACHE_HOME");
  if (dir.empty()) {
    dir = Getenv("HOME");
    if (dir.empty()) {
      return Error("neither $XDG_CACHE_HOME nor $HOME are defined", base::ErrorKind::kNotFound);
    }
    return dir + "/.cache";
  }
  if (dir[0] != '/') return Error("path in $XDG_CACHE_HOME is relative", base::ErrorKind::kInvalid);
  return dir;
}

Expected<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return posix::SysError("getwd");
  return std::string(buf);
}

}  // namespace os
