// Fuzzes the token information reader: the information file's contents and every status
// word and data length the token may answer come from the input, through a fake engine
// table whose TransmitApdu keeps the engine's contract (data never beyond the caller's
// capacity; a longer answer is "buffer too small" with the length needed). The ten values
// are then formatted from whatever was read, and also from raw input bytes directly.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "token_info_reader.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_at = 0;

uint8_t Next() {
    return g_at < g_size ? g_data[g_at++] : 0;
}

constexpr uint16_t kBufferTooSmall = 0xFFFD;

// One answer from the input: status word, data length (up to 511), data bytes.
extern "C" int FuzzTransmitApdu(KovHandle, const ApduCommand* command, uint8_t* response,
                                uint32_t* responseLength, const uint8_t*, int, int) {
    if (command == nullptr) {
        return 0;
    }
    const uint16_t sw = static_cast<uint16_t>((Next() << 8) | Next());
    const uint32_t length = ((Next() & 1u) << 8) | Next();
    uint8_t data[512];
    for (uint32_t i = 0; i < length; ++i) {
        data[i] = Next();
    }
    if (responseLength != nullptr) {
        const uint32_t capacity = *responseLength;
        *responseLength = length;
        if (response != nullptr) {
            if (capacity < length) {
                return kBufferTooSmall;
            }
            std::memcpy(response, data, length);
        }
    }
    return sw;
}

InitFunctionList MakeTable() {
    InitFunctionList table{};
    table.TransmitApdu = FuzzTransmitApdu;
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kov::batch;
    g_data = data;
    g_size = size;
    g_at = 0;
    static const InitFunctionList table = MakeTable();
    const KovHandle device = reinterpret_cast<KovHandle>(static_cast<intptr_t>(3));

    // Raw contents first, straight from the input.
    InfoFileBuffer raw{};
    for (auto& b : raw) {
        b = Next();
    }
    const CustomerNumber rawCustomer{Next(), Next(), Next(), Next()};
    (void)FormatTokenInformation(raw, rawCustomer, Next(), Next());

    // Then the query's steps against the scripted answers.
    InfoFileBuffer file{};
    CustomerNumber customer{};
    const bool selected = SelectFile(table, device, kInfoFileId);
    const bool read = ReadInformationFile(table, device, file);
    const bool known = GetCustomerNumber(table, device, customer);
    const auto admin = GetPinInfo(table, device, kAdminPinId);
    const auto user = GetPinInfo(table, device, kUserPinId);
    if (selected && read && known && admin && user) {
        (void)FormatTokenInformation(file, customer, *admin, *user);
    }
    return 0;
}
