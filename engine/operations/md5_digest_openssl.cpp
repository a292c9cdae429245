/*
 * Computes MD5 through OpenSSL's EVP interface; the unique_ptr frees the context on every return.
 */
#include <openssl/evp.h>

#include <memory>

#include "md5_digest.h"

namespace kov::operations {

std::optional<std::array<uint8_t, 16>> Md5Digest(const uint8_t* data, size_t length) {
    std::array<uint8_t, 16> digest{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    unsigned int size = 0;
    // Each call must return 1 and the final length must be 16; any failure, a null context
    // included, yields nullopt.
    if (context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1 &&
        EVP_DigestUpdate(context.get(), data, length) == 1 &&
        EVP_DigestFinal_ex(context.get(), digest.data(), &size) == 1 && size == digest.size()) {
        return digest;
    }
    return std::nullopt;
}

}  // namespace kov::operations
