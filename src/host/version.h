// What the program knows of its own build: the version text, the source revision and the
// toolchain and system it was built for.
#pragma once

#include <string>

namespace host {

// The version fixed at build time (HV_VERSION), else "(devel)".
std::string BuildVersion();
// The source revision fixed at build time (HV_REVISION), with "+modified" when the sources had
// local changes (HV_REVISION_MODIFIED); empty when none was recorded.
std::string BuildRevision();
// "<toolchain version> <system>/<architecture>", such as "GNU 12.2.0 linux/amd64".
std::string RuntimeText();

}  // namespace host
