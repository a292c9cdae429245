// One simulated token: the CD-ROM partition behind the vendor sector command and the
// smart-card chip behind the APDU tunnel command, with secure-messaging checks, a small
// file system, key and PIN records and the signed image update.
//
// Like the real device, a token has one response buffer: the data-in phase of the APDU
// tunnel returns the answer to the last command written, whoever wrote it.
//
// Not thread-safe: the owner serialises calls (the bus daemon runs one loop; the
// in-process bus holds a lock per token).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/token_options.h"

namespace kov::sim {

enum class TransferDirection { None, Out, In };

// The answer to one pass-through request. ok false: the device rejected the request
// (the host sees a failed pass-through call); dataIn is then empty.
struct PassThroughAnswer {
    bool ok = false;
    std::vector<uint8_t> dataIn;
};

inline constexpr uint32_t kSectorSize = 2048;
inline constexpr uint32_t kMaxResponse = 4160;             // tunnel data-in limit of the host
inline constexpr uint32_t kMaxPartitionBytes = 64u << 20;  // largest CD-ROM image kept
inline constexpr size_t kMaxFiles = 256;
inline constexpr size_t kMaxKeyRecords = 128;
inline constexpr size_t kMaxKeyRecordBytes = 512;

class Token {
  public:
    Token(uint32_t id, TokenOptions options);

    uint32_t Id() const { return id_; }
    const TokenOptions& Options() const { return options_; }

    // One pass-through request: 10-byte command block, direction, data-out bytes (Out)
    // and the transfer length (the most the host accepts for In). Any bytes are safe.
    PassThroughAnswer PassThrough(std::span<const uint8_t, 10> cdb, TransferDirection direction,
                                  std::span<const uint8_t> dataOut, uint32_t transferLength);

    // Runs one command through the chip as the tunnel would, returning the response
    // (data then SW1 SW2, or the raw reset answer). Also updates the shared buffer.
    std::vector<uint8_t> Command(std::span<const uint8_t> command);

    // true once the configured number of exchanges has been reached: the bus then
    // removes the token.
    bool WantsUnplug() const;

    // The state as `kovsim dump` prints it.
    nlohmann::json Dump(const std::string& devicePath) const;

    // Everything that survives a restart of the bus (options and contents).
    nlohmann::json SaveState() const;
    // nullopt when the document is not a saved token (missing or ill-typed fields,
    // oversized contents).
    static std::optional<Token> LoadState(const nlohmann::json& state);

  private:
    enum class FileType { MF, DF, EF };
    struct File {
        uint16_t fid = 0;
        FileType type = FileType::EF;
        int parent = -1;  // index into files_, -1 for the MF
        uint16_t size = 0;
        std::vector<uint8_t> creation;  // creation data as received
        std::vector<uint8_t> data;      // EF contents, `size` bytes
    };
    struct KeyRecord {
        uint8_t p2 = 0;
        std::vector<uint8_t> data;
    };
    struct ImageUpdate {
        uint32_t nextSector = 0;
        std::vector<uint8_t> image;
    };

    std::vector<uint8_t> Reset();
    std::vector<uint8_t> Dispatch(std::span<const uint8_t> command);
    std::vector<uint8_t> Deliver(std::vector<uint8_t> data, uint16_t sw);
    std::vector<uint8_t> GetResponse(uint32_t le);

    uint16_t Select(std::span<const uint8_t> data);
    uint16_t Erase(std::span<const uint8_t> data);
    uint16_t Create(uint8_t p1, std::span<const uint8_t> data);
    uint16_t WriteKeyRecord(uint8_t p2, std::span<const uint8_t> data);
    uint16_t UpdateBinary(uint32_t offset, std::span<const uint8_t> data);
    uint16_t ImageCommand(uint8_t p2, std::span<const uint8_t> data);
    void WipeChip();

    bool CheckMac(const std::span<const uint8_t> command, size_t macOffset, uint8_t ins, uint8_t p1,
                  const std::optional<std::array<uint8_t, 8>>& challenge);
    std::optional<int> FindChild(int parent, uint16_t fid) const;
    std::string PathOf(int index) const;
    bool WriteSector(uint32_t sector, std::span<const uint8_t> data);
    std::vector<uint8_t> ReadSector(uint32_t sector) const;

    uint32_t id_;
    TokenOptions options_;
    std::mt19937_64 faults_;

    // Persistent contents.
    std::vector<uint8_t> partition_;
    std::vector<File> files_;  // creation order; files_[0] is the MF when present
    std::vector<KeyRecord> keyRecords_;
    std::array<uint8_t, 4> customerNumber_{};
    uint64_t exchanges_ = 0;
    uint64_t macFailures_ = 0;

    // Volatile chip state.
    std::vector<uint8_t> response_;  // the one response buffer of the device
    std::optional<std::array<uint8_t, 8>> challenge_;
    std::vector<uint8_t> pendingResponse_;  // rest of a chained response
    std::optional<ImageUpdate> update_;
    int currentDf_ = -1;
    int currentEf_ = -1;
    bool unplugDue_ = false;
};

}  // namespace kov::sim
