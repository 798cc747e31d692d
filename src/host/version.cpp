#include "host/version.h"

#include <string_view>

// The build passes these as compile definitions of this file alone, so a new version
// recompiles one file.
#ifndef HV_VERSION
#define HV_VERSION ""
#endif
#ifndef HV_REVISION
#define HV_REVISION ""
#endif
#ifndef HV_REVISION_MODIFIED
#define HV_REVISION_MODIFIED 0
#endif
#ifndef HV_TOOLCHAIN
#define HV_TOOLCHAIN ""
#endif
#ifndef HV_TARGET_SYSTEM
#define HV_TARGET_SYSTEM ""
#endif
#ifndef HV_TARGET_ARCH
#define HV_TARGET_ARCH ""
#endif

namespace host {

std::string BuildVersion() {
  constexpr std::string_view v = HV_VERSION;
  return v.empty() ? "(devel)" : std::string(v);
}

std::string BuildRevision() {
  std::string r = HV_REVISION;
  if (!r.empty() && HV_REVISION_MODIFIED) r += "+modified";
  return r;
}

std::string RuntimeText() {
  return std::string(HV_TOOLCHAIN) + " " + HV_TARGET_SYSTEM + "/" + HV_TARGET_ARCH;
}

}  // namespace host
