#include "host/log.h"

#include "os/stdio.h"

namespace host {

void WriteStdout(std::string_view text) { os::WriteStdout(text); }
void WriteStderr(std::string_view text) { os::WriteStderr(text); }

}  // namespace host
