// Raw bytes as the program passes them around: QR images, encrypted documents, digests.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace kavrel
