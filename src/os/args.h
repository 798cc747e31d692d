// The process's command line as UTF-8 texts, whatever the system's code page.
#pragma once

#include <string>
#include <vector>

namespace os {

// main's arguments, program name first. On Windows the C runtime's argv is in the ANSI code
// page and loses what that cannot show, so the UTF-16 command line is split instead.
std::vector<std::string> Arguments(int argc, char** argv);

// One command line that this system splits back into exactly `args`: quoted for the shell on
// POSIX, for CommandLineToArgvW on Windows (what a service's stored command line goes through).
std::string JoinCommandLine(const std::vector<std::string>& args);

}  // namespace os
