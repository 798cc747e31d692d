// Standard input read as bytes, and standard output and error written whole from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/context.h"

namespace os {

// Up to n bytes of standard input, unchanged (no newline translation); 0 at its end. Fails
// with the context's error when ctx is done while it waits, so a reader can be stopped.
base::Expected<size_t> ReadStdin(const base::Context& ctx, char* buf, size_t n);

// Each call writes all of text in one piece: lines from several threads never interleave.
// Failures are dropped; there is nowhere left to report them.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace os
