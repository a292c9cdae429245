// DES (FIPS 46-3), two-key triple DES, ISO/IEC 9797-1 padding method 2 and the two MACs
// of secure messaging. Own implementation, no external crypto library.
#pragma once

#include <cstdint>

namespace kov::transport {

inline constexpr uint32_t DES_ECB_MAX_INPUT = 2048;  // DesEcbEncrypt, pad bytes included
inline constexpr uint32_t DES_MAC_MAX_INPUT = 256;   // Des3EcbEncrypt, DesMac, Des3Mac

// Appends 0x80 then zeros up to the next multiple of 8 (always at least one byte).
// *length: data length in, padded length out. buffer must have room for the pad.
void PadMethod2(uint8_t* buffer, uint32_t* length);

void DesEncryptBlock(const uint8_t input[8], const uint8_t key[8], uint8_t output[8]);
void DesDecryptBlock(const uint8_t input[8], const uint8_t key[8], uint8_t output[8]);

// ECB under single DES; a length that is not a multiple of 8 is padded with PadMethod2
// first. output may overlap input and must hold the padded length. Returns the encrypted
// length, or 0 when the padded length would exceed DES_ECB_MAX_INPUT (nothing written).
uint32_t DesEcbEncrypt(uint8_t* output, const uint8_t* input, uint32_t length,
                       const uint8_t key[8]);
// The same under two-key 3DES (E K1, D K2, E K1); limit DES_MAC_MAX_INPUT.
uint32_t Des3EcbEncrypt(uint8_t* output, const uint8_t* input, uint32_t length,
                        const uint8_t key[16]);

// CBC-MAC under single DES over the data padded with PadMethod2; the first 4 bytes of the
// final state. false (output untouched) when the padded length exceeds DES_MAC_MAX_INPUT.
bool DesMac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, uint8_t output[4],
            uint32_t length);
// Retail MAC (ISO/IEC 9797-1 algorithm 3) under two-key 3DES; same limits.
bool Des3Mac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, uint8_t output[4],
             uint32_t length);

}  // namespace kov::transport
