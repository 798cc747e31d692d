// Page decompression for every codec a Parquet writer may choose. Output never grows past the
// size the page header promises, and buffers grow with the output actually produced, so a
// header that lies about its size cannot make us allocate for it.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"
#include "lib/parquet/metadata.h"

namespace parquet {

// Decompresses `in` into `out` (replacing its content), which must come to exactly `size` bytes.
base::Expected<void> Decompress(Codec codec, std::string_view in, size_t size, std::string& out);

}  // namespace parquet
