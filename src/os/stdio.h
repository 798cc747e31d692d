// Standard output and error written whole from any thread. Standard input is read through
// os/stdin.h.
#pragma once

#include <string_view>

namespace os {

// Each call writes all of text in one piece: lines from several threads never interleave.
// Failures are dropped; there is nowhere left to report them.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace os
