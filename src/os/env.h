// The process's environment and where it runs: variables, the executable's path, the host
// name, the user's home and cache directories and the working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace os {

// The value of a variable; empty when it is unset or empty.
std::string Getenv(std::string_view name);
// The value of a variable, or nothing when it is unset (an empty value is a value).
std::optional<std::string> LookupEnv(std::string_view name);
base::Expected<void> Setenv(std::string_view name, std::string_view value);
base::Expected<void> Unsetenv(std::string_view name);
// Every variable as "NAME=value", in the environment's order.
std::vector<std::string> Environ();

// The absolute path of the running executable.
base::Expected<std::string> ExecutablePath();
base::Expected<std::string> Hostname();
// $HOME on POSIX, %USERPROFILE% on Windows.
base::Expected<std::string> HomeDir();
// Where per-user caches go: $XDG_CACHE_HOME (which must be absolute) or ~/.cache on Linux,
// %LocalAppData% on Windows.
base::Expected<std::string> UserCacheDir();
base::Expected<std::string> WorkingDir();

}  // namespace os
