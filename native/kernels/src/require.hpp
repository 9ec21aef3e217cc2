// Precondition checks of the kernels. A violated precondition is a fault of
// the calling code, not of the user's data (callers validate that first), so
// the text names the kernel and the condition; it is reported as
// std::invalid_argument before the kernel touches any buffer.
#pragma once

#include <stdexcept>

namespace kvx::kernels {

inline void require(bool ok, const char *what) {
    if (!ok) throw std::invalid_argument(what);
}

}  // namespace kvx::kernels
