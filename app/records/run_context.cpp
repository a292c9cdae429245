/*
 * Builds the context a run shares and the record of each token result, with SHA-256 from OpenSSL's
 * EVP interface. Sha256 feeds a text and then an optional open file into one digest: FileSha256
 * uses it on files, and SettingsFingerprint uses it on a text of setting lines. MakeRunContext
 * hashes the image once so that MakeRecord only copies the hash into every record. CurrentUser
 * reads the password database for the effective user's name and home.
 */
#include "run_context.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace kov::records {
namespace {

// These deleters let unique_ptr free the digest context and close the file on every return path.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Each byte becomes two lower-case digits, high nibble first: 0xA5 gives "a5", and 32 bytes give
// 64 characters.
std::string Hex(const unsigned char* bytes, unsigned length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// The text is digested first, then the file in 64 KiB reads. A failed update or read gives nullopt
// rather than a digest of partial data.
std::optional<std::string> Sha256(std::FILE* file, const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    bool ok = EVP_DigestUpdate(context.get(), text.data(), text.size()) == 1;
    if (file != nullptr) {
        std::vector<unsigned char> buffer(1 << 16);
        std::size_t n;
        while (ok && (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
            ok = EVP_DigestUpdate(context.get(), buffer.data(), n) == 1;
        }
        // fread returns 0 both at the end of the file and on an error, so ferror tells them apart.
        ok = ok && std::ferror(file) == 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return std::nullopt;
    }
    return Hex(digest, length);
}

}  // namespace

std::optional<std::string> FileSha256(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return std::nullopt;
    }
    return Sha256(file.get(), {});
}

std::optional<UserEntry> CurrentUser() {
    passwd entry{};
    passwd* found = nullptr;
    // A 4096-byte buffer holds the entry's strings; a nonzero return (such as a buffer too small)
    // and found left null (no entry for the uid) both give nullopt.
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    // Null name or home fields become "".
    return UserEntry{found->pw_name != nullptr ? found->pw_name : "",
                     found->pw_dir != nullptr ? found->pw_dir : ""};
}

std::string OsUserName() {
    const std::optional<UserEntry> user = CurrentUser();
    // For example, "uid 1000" when there is no entry or its name is empty.
    return user && !user->name.empty() ? user->name : "uid " + std::to_string(geteuid());
}

std::string SettingsFingerprint(const config::SettingValues& values,
                                const std::optional<std::string>& imageSha256) {
    // One "key=value" line per setting; the PINs are left out on purpose.
    std::string text = "PKIFormat=" + std::to_string(values.pkiFormat) +
                       "\nUpdateISO=" + std::to_string(values.updateIso) + "\n";
    // PKI lines are written only with pkiFormat and image lines only with updateIso, so settings
    // of an operation the run skips leave the fingerprint unchanged.
    if (values.pkiFormat) {
        text += "TokenName=" + values.tokenName +
                "\nSOPINRetry=" + std::to_string(values.soPinRetry) +
                "\nUserPINRetry=" + std::to_string(values.userPinRetry) +
                "\nRSACount=" + std::to_string(values.rsaCount) + "\n";
    }
    if (values.updateIso) {
        // Only the image's file name is used, so the same image in another folder gives the same
        // fingerprint. An unreadable image or signature contributes empty text.
        text += "ISOName=" + std::filesystem::path(values.isoPath).filename().string() +
                "\nISOSHA256=" + imageSha256.value_or("") +
                "\nSIGSHA256=" + FileSha256(values.sigPath).value_or("") + "\n";
    }
    // A null file makes Sha256 digest the text alone; a failed digest gives "".
    return Sha256(nullptr, text).value_or("");
}

RunContext MakeRunContext(const config::SettingValues& values, const std::string& station,
                          const std::string& programVersion) {
    RunContext context;
    context.station = station;
    context.osUser = OsUserName();
    context.programVersion = programVersion;
    // Anything without pkiFormat is "cdrom", even when updateIso is also off.
    context.operations = values.pkiFormat && values.updateIso ? "pki,cdrom"
                         : values.pkiFormat                   ? "pki"
                                                              : "cdrom";
    if (values.updateIso) {
        // The image is read once per run; without updateIso, or when the image is unreadable,
        // imageSha256 stays nullopt.
        context.imageSha256 = FileSha256(values.isoPath);
    }
    // The hash computed above is passed in, so the image is not read a second time.
    context.settingsFingerprint = SettingsFingerprint(values, context.imageSha256);
    return context;
}

ProvisioningRecord MakeRecord(const RunContext& context, const TokenResult& result) {
    ProvisioningRecord record;
    // Each call draws a new uuid, so calling this twice for one result makes two distinct records;
    // only an Append retried with the same record object is skipped as a duplicate.
    record.uuid = NewRecordUuid();
    record.timeMs = result.timeMs;
    record.station = context.station;
    record.osUser = context.osUser;
    record.tokenName = result.tokenName;
    record.devicePath = result.devicePath;
    record.serial = result.serial;
    record.cosVersion = result.cosVersion;
    record.operations = context.operations;
    record.resultCode = result.resultCode;
    record.resultName = result.resultName;
    record.durationMs = result.durationMs;
    record.imageSha256 = context.imageSha256;
    record.settingsFingerprint = context.settingsFingerprint;
    record.programVersion = context.programVersion;
    return record;
}

}  // namespace kov::records
