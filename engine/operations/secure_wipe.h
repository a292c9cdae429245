// Clearing secrets (PINs, PIN digests) so that they do not linger in freed memory.
#pragma once

#include <cstddef>

namespace kov::operations {

// Overwrites size bytes at data with zeros in a way the compiler may not drop.
inline void SecureWipe(void* data, size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size-- > 0) {
        *p++ = 0;
    }
}

}  // namespace kov::operations
