#include "provisioning_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "record.h"
#include "result_text.h"

namespace kov::cli {

nlohmann::json OperationsJson(bool pkiInitialize, bool updateCdrom) {
    nlohmann::json operations = nlohmann::json::array();
    if (pkiInitialize) {
        operations.push_back("pki");
    }
    if (updateCdrom) {
        operations.push_back("cdrom");
    }
    return operations;
}

nlohmann::json LogLine(const TokenRecord& record, const std::string& host) {
    const auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    return {{"time", records::FormatUtc(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            record.time.time_since_epoch())
                                            .count())},
            {"host", host},
            {"token", record.token},
            {"serial", optional(record.serial)},
            {"cos_version", optional(record.cosVersion)},
            {"operations", OperationsJson(record.pkiInitialize, record.updateCdrom)},
            {"result", record.result},
            {"result_name", FormatResultName(record.result)},
            {"duration_ms", record.durationMs}};
}

std::unique_ptr<ProvisioningLog> ProvisioningLog::Open(const std::string& path,
                                                       std::string* error) {
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader. Only a
    // regular file is taken; the flag is dropped again before the first write.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        *error = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<ProvisioningLog>(new ProvisioningLog(fd));
}

ProvisioningLog::~ProvisioningLog() {
    ::close(fd_);
}

bool ProvisioningLog::Append(const nlohmann::json& line, std::string* error) {
    // Invalid UTF-8 in a token's answer is replaced rather than refused: the line is
    // written whatever the token said.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // One write per line: with O_APPEND the line lands whole at the end even when
    // another station process appends to the same file.
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = std::strerror(errno);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd_) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kov::cli
