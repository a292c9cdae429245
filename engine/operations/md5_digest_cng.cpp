// MD5 through Windows CNG, for Windows builds without OpenSSL.
#include <windows.h>

#include <bcrypt.h>

#include "md5_digest.h"

namespace kov::operations {

namespace {

// The algorithm provider and the hash object, closed on every way out.
struct Provider {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Provider() {
        if (handle != nullptr) {
            BCryptCloseAlgorithmProvider(handle, 0);
        }
    }
};
struct Hash {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~Hash() {
        if (handle != nullptr) {
            BCryptDestroyHash(handle);
        }
    }
};

bool Ok(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> Md5Digest(const uint8_t* data, size_t length) {
    std::array<uint8_t, 16> digest{};
    // The hash object is fed in pieces so that a length above 4 GiB is hashed whole.
    Provider provider;
    Hash hash;
    if (!Ok(BCryptOpenAlgorithmProvider(&provider.handle, BCRYPT_MD5_ALGORITHM, nullptr, 0)) ||
        !Ok(BCryptCreateHash(provider.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) {
        return std::nullopt;
    }
    constexpr size_t kPiece = 1u << 30;
    for (size_t done = 0; done < length;) {
        const size_t piece = length - done < kPiece ? length - done : kPiece;
        if (!Ok(BCryptHashData(hash.handle, const_cast<PUCHAR>(data + done),
                               static_cast<ULONG>(piece), 0))) {
            return std::nullopt;
        }
        done += piece;
    }
    if (!Ok(BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace kov::operations
