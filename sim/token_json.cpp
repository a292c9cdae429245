// The token's JSON views: the dump printed by `kovsim dump` and the saved state that
// lets a bus restart keep its tokens' contents.
#include <openssl/evp.h>

#include <cstdio>

#include "common/hex.h"
#include "sim/token.h"
#include "sim/token_options_json.h"

namespace kov::sim {

namespace {

using nlohmann::json;

// Four uppercase hex digits, so 0x3F00 gives 3F00; the fifth byte holds the terminator.
std::string FidText(uint16_t fid) {
    char text[5];
    std::snprintf(text, sizeof(text), "%04X", fid);
    return text;
}

// Hex SHA-256 of the bytes for the dump, or an empty string when the digest call fails.
std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return "";
    }
    return ToHex({digest, length});
}

// Reads a hex field into bytes, refusing anything longer than limit.
std::vector<uint8_t> HexField(const json& j, const char* key, size_t limit) {
    // at throws on a missing key and get throws on a non-string; a FromHex failure or excess
    // length throws invalid_argument naming the key, and LoadState turns each of these into
    // nullopt.
    const auto bytes = FromHex(j.at(key).get<std::string>());
    if (!bytes || bytes->size() > limit) {
        throw std::invalid_argument(key);
    }
    return *bytes;
}

}  // namespace

json Token::Dump(const std::string& devicePath) const {
    json files = json::array();
    for (size_t i = 0; i < files_.size(); ++i) {
        const File& f = files_[i];
        std::string path;
        // Walks parent links up to the MF and prepends each FID, so an EF 0001 in DF 5000 reads
        // 3F00/5000/0001; the MF's parent -1 ends the walk.
        for (int k = static_cast<int>(i); k >= 0; k = files_[static_cast<size_t>(k)].parent) {
            const std::string part = FidText(files_[static_cast<size_t>(k)].fid);
            path = path.empty() ? part : part + "/" + path;
        }
        files.push_back(
            {{"path", path},
             {"fid", FidText(f.fid)},
             {"type", f.type == FileType::MF ? "MF" : (f.type == FileType::DF ? "DF" : "EF")},
             {"size", f.size},
             {"data", ToHex(f.data)},
             {"creation", ToHex(f.creation)}});
    }
    json records = json::array();
    json pins = json::array();
    for (const KeyRecord& r : keyRecords_) {
        records.push_back({{"p2", r.p2}, {"data", ToHex(r.data)}});
        // WriteKeyRecord and LoadState both hold PIN records to at least 25 bytes, so the retry
        // byte at 7 and the 16-byte hash at 9 to 24 are in range.
        if (r.data[2] == 0x0B) {
            pins.push_back({{"id", r.p2},
                            {"retry", ToHex(std::span(r.data).subspan(7, 1))},
                            {"hash", ToHex(std::span(r.data).subspan(9, 16))}});
        }
    }
    // The partition appears only as size and digest, and no volatile chip state is shown.
    return {{"id", id_},
            {"device_path", devicePath},
            {"cos_version", options_.cosVersion},
            {"serial", ToHex(options_.serial)},
            {"customer_number", ToHex(customerNumber_)},
            {"files", files},
            {"key_records", records},
            {"pins", pins},
            {"image", {{"size", partition_.size()}, {"sha256", Sha256Hex(partition_)}}},
            {"stats", {{"exchanges", exchanges_}, {"mac_failures", macFailures_}}}};
}

// EF sizes are not stored, since they follow from the creation bytes, and volatile chip state is
// left for Reset to rebuild on load.
json Token::SaveState() const {
    json files = json::array();
    for (const File& f : files_) {
        // The type is saved as the enum's integer (MF 0, DF 1, EF 2), which LoadState casts back.
        files.push_back({{"fid", f.fid},
                         {"type", static_cast<int>(f.type)},
                         {"parent", f.parent},
                         {"creation", ToHex(f.creation)},
                         {"data", ToHex(f.data)}});
    }
    json records = json::array();
    for (const KeyRecord& r : keyRecords_) {
        records.push_back({{"p2", r.p2}, {"data", ToHex(r.data)}});
    }
    const TokenOptions& o = options_;
    return {{"id", id_},
            {"options",
             {{"cos", o.cosVersion},
              {"serial", ToHex(o.serial)},
              {"old_cos", o.oldCos},
              {"chain_above", o.chainAbove},
              {"latency_ms", o.latencyMs},
              {"fail_next", o.failNext},
              {"fail_rate", o.failRate},
              {"seed", o.seed},
              {"unplug_after", o.unplugAfter},
              {"reset_length", o.resetLength},
              {"product", o.product},
              {"bus_type", o.busType}}},
            {"partition", ToHex(partition_)},
            {"files", files},
            {"key_records", records},
            {"customer_number", ToHex(customerNumber_)},
            {"exchanges", exchanges_},
            {"mac_failures", macFailures_}};
}

std::optional<Token> Token::LoadState(const json& state) {
    // nlohmann reports ill-typed or missing fields by exception; they stay inside this
    // function and turn into nullopt.
    try {
        // Every saved number is checked against its field: a value cut to fit would
        // restore another token than the one saved.
        const json& o = state.at("options");
        // OptionsFromJson is given defaults that would fill any missing key, so this check makes
        // every option mandatory.
        for (const char* key :
             {"cos", "serial", "old_cos", "chain_above", "latency_ms", "fail_next", "fail_rate",
              "seed", "unplug_after", "reset_length", "product", "bus_type"}) {
            if (!o.contains(key)) {
                return std::nullopt;  // a saved token holds every option
            }
        }
        TokenOptions options = OptionsFromJson(o, TokenOptions{});

        // An id beyond 32 bits would be cut to another token's id.
        Token token(static_cast<uint32_t>(Bounded(state, "id", UINT32_MAX)), std::move(options));
        token.partition_ = HexField(state, "partition", kMaxPartitionBytes);
        const auto customer = HexField(state, "customer_number", 4);
        // HexField already rejects more than four bytes; this rejects fewer.
        if (customer.size() != 4) {
            return std::nullopt;
        }
        std::copy(customer.begin(), customer.end(), token.customerNumber_.begin());
        token.exchanges_ = Bounded(state, "exchanges", UINT64_MAX);
        token.macFailures_ = Bounded(state, "mac_failures", UINT64_MAX);

        const json& files = state.at("files");
        if (!files.is_array() || files.size() > kMaxFiles) {
            return std::nullopt;
        }
        for (const json& jf : files) {
            File f;
            f.fid = static_cast<uint16_t>(Bounded(jf, "fid", 0xFFFF));
            const auto type = Bounded(jf, "type", 2);
            // -1 marks the MF's parent, any other value an earlier file's index.
            const bool noParent = jf.at("parent") == -1;
            f.parent = noParent ? -1 : static_cast<int>(Bounded(jf, "parent", kMaxFiles));
            // The limits are the 41-byte MF or DF creation length and the largest size a 16-bit
            // size field allows.
            f.creation = HexField(jf, "creation", 41);
            f.data = HexField(jf, "data", 65535);
            const size_t index = token.files_.size();
            // The MF comes first and alone; every other file hangs below an earlier
            // directory; an EF holds exactly its declared size.
            const bool isMf = index == 0;
            if ((static_cast<FileType>(type) == FileType::MF) != isMf) {
                return std::nullopt;
            }
            f.type = static_cast<FileType>(type);
            const size_t creationSize = f.type == FileType::EF ? 19 : 41;
            if (f.creation.size() != creationSize) {
                return std::nullopt;
            }
            // As in Create, the size is creation bytes 2-3, big-endian.
            f.size = static_cast<uint16_t>((f.creation[2] << 8) | f.creation[3]);
            if (isMf ? f.parent != -1
                     : (f.parent < 0 || static_cast<size_t>(f.parent) >= index ||
                        token.files_[static_cast<size_t>(f.parent)].type == FileType::EF)) {
                return std::nullopt;
            }
            if (f.type == FileType::EF ? f.data.size() != f.size : !f.data.empty()) {
                return std::nullopt;
            }
            token.files_.push_back(std::move(f));
        }
        const json& records = state.at("key_records");
        if (!records.is_array() || records.size() > kMaxKeyRecords) {
            return std::nullopt;
        }
        for (const json& jr : records) {
            KeyRecord r{static_cast<uint8_t>(Bounded(jr, "p2", 0xFF)),
                        HexField(jr, "data", kMaxKeyRecordBytes)};
            // Same length rules as WriteKeyRecord: a type byte at index 2, and 25 bytes for a PIN
            // record.
            if (r.data.size() < 3 || (r.data[2] == 0x0B && r.data.size() < 25)) {
                return std::nullopt;
            }
            token.keyRecords_.push_back(std::move(r));
        }
        // Leaves the loaded token as after power-up: no challenge, pending data or update, and the
        // first DF under the MF current; the reset answer is discarded.
        token.Reset();
        return token;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kov::sim
