// The host's two print routines. Log writes a line to standard output; LogError writes it to
// standard error and returns the text it wrote, line end included, which loading and dispatch
// hand back as their error message. Each line goes out in one piece, so lines of different
// threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace host {

// Writes text as it stands to standard output or standard error, in one piece.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line += '\n';
  WriteStdout(line);
}

template <class... Args>
std::string LogError(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line += '\n';
  WriteStderr(line);
  return line;
}

}  // namespace host
