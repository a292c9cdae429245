// The provisioning log of `kovctl format --log FILE`: one JSON object per line for every
// token result, appended, each line flushed to the disk before the run goes on, so that a
// crash or power cut loses nothing already reported. PINs and keys are never written.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kov::cli {

// What kovctl knows about one token's result.
struct TokenRecord {
    std::chrono::system_clock::time_point time;  // when the result came
    std::string token;                           // the token's name ("" when unknown)
    std::optional<std::string> serial;           // read back after a PKI initialisation
    std::optional<std::string> cosVersion;       // likewise ("19.0")
    bool pkiInitialize = false;                  // operations requested
    bool updateCdrom = false;
    int result = 0;  // the engine's FormatResult
    std::int64_t durationMs = 0;
};

// "2026-12-12T18:40:05.123Z"
std::string Iso8601Utc(std::chrono::system_clock::time_point time);
// This station's host name ("" when the system does not say).
std::string HostName();

// ["pki", "cdrom"], each when requested.
nlohmann::json OperationsJson(bool pkiInitialize, bool updateCdrom);

// The record as one log object: time, host, token, serial, cos_version (null when not
// known), operations (["pki", "cdrom"] as requested), result, result_name, duration_ms.
nlohmann::json LogLine(const TokenRecord& record, const std::string& host);

class ProvisioningLog {
  public:
    // Opens (creating, mode 0644 less the umask) path for appending. nullptr with *error
    // set when it cannot be opened or is not a regular file (a FIFO, a device: refused
    // without waiting for a reader).
    static std::unique_ptr<ProvisioningLog> Open(const std::string& path, std::string* error);
    ~ProvisioningLog();
    ProvisioningLog(const ProvisioningLog&) = delete;
    ProvisioningLog& operator=(const ProvisioningLog&) = delete;

    // Writes the object as one line and waits until the system has it on disk (fsync).
    // false with *error set when the write or the sync failed.
    bool Append(const nlohmann::json& line, std::string* error);

  private:
    explicit ProvisioningLog(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace kov::cli
