/*
 * Checks Md5Digest against the RFC 1321 test vectors by turning each 16-byte digest into lowercase
 * hex and comparing the text. It also checks that a null pointer with length zero digests as the
 * empty message.
 */
#include "md5_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kov::operations {
namespace {

// Each byte gives two hex digits, and the three-byte buffer holds them plus the NUL that snprintf
// writes.
std::string Hex(const std::array<uint8_t, 16>& digest) {
    std::string hex;
    char byte[3];
    for (uint8_t b : digest) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        hex += byte;
    }
    return hex;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Digest, MatchesTheRfc1321TestSuite) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890"
         "123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // This guards the concatenated literal: the last input must be exactly 80 characters, which
    // spans more than one 64-byte MD5 block.
    ASSERT_EQ(vectors[6].first.size(), 80u);
    for (const auto& [text, expected] : vectors) {
        EXPECT_EQ(Hex(Md5Digest(reinterpret_cast<const uint8_t*>(text.data()), text.size()).value()),
                  expected)
            << '"' << text << '"';
    }
    // A null pointer with zero length must act as the empty string and give the first vector's
    // digest.
    EXPECT_EQ(Hex(Md5Digest(nullptr, 0).value()), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace kov::operations
