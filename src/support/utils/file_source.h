// A file read from its start as a ByteSource.
#pragma once

#include <memory>
#include <string>

#include "base/expected.h"
#include "support/utils/byte_source.h"

namespace utils {

// Opens `path` (UTF-8) for reading. A missing file fails with kind kNotFound.
base::Expected<std::unique_ptr<ByteSource>> OpenFileSource(const std::string& path);

}  // namespace utils
