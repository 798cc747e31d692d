// The process's command line as UTF-8 texts, whatever the system's code page.
#pragma once

#include <string>
#include <vector>

namespace os {

// main's arguments, program name first. On Windows the C runtime's argv is in the ANSI code
// page and loses what that cannot show, so the UTF-16 command line is split instead.
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace os
