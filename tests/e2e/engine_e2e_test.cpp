// The engine library loaded with dlopen, as the front ends load it, driven through its
// table against kovsim tokens. The simulator checks every MAC with its own DES, keeps the
// token's file system, and dumps it for the checks below.
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "kovinit.h"
#include "support/engine_library_environment.h"
#include "support/image_file.h"
#include "support/sha256_hex.h"
#include "support/simulated_bus.h"

// The process environment is handed unchanged to the spawned client program.
extern char** environ;

namespace {

using kov::testing::Sha256Hex;
using kov::testing::SimulatedBus;
using nlohmann::json;

// Uppercase hex, two characters per byte, high nibble first: the byte 0x3A becomes "3A".
std::string Hex(const uint8_t* data, size_t size) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// The PIN hash as the token stores it: the MD5 digest with every 0xFF byte lowered to 0xFE, then
// written as hex.
std::string Md5PinHex(const std::string& pin) {
    uint8_t digest[16];
    unsigned int size = 0;
    // EVP_Digest sets size to 16 on success; if it fails, size stays 0 and the result is an empty
    // string.
    EVP_Digest(pin.data(), pin.size(), digest, &size, EVP_md5(), nullptr);
    for (auto& b : digest) {
        b = b == 0xFF ? 0xFE : b;
    }
    return Hex(digest, size);
}

// Linear search of the dump's file list by file id. The pointer refers into the caller's dump, so
// it is valid only while that dump lives; nullptr when no file matches.
const json* FindFile(const json& dump, const std::string& fid) {
    for (const auto& file : dump["files"]) {
        if (file["fid"] == fid) {
            return &file;
        }
    }
    return nullptr;
}

class EngineE2E : public ::testing::Test {
  protected:
    // Table and bus come from the global environment and are shared by every test, so each test
    // must leave them finalized and empty.
    InitFunctionList& t = kov::testing::EngineLibraryEnvironment::NineSlot();
    SimulatedBus& bus = *kov::testing::EngineLibraryEnvironment::Bus();
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kov_e2e_" + std::to_string(getpid()));

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override {
        // The engine is finalized before the tokens are unplugged, and the image files are removed
        // last.
        t.Finalize();
        bus.UnplugAll();
        std::filesystem::remove_all(dir);
    }

    // Plugs one token, starts the engine and makes it the current device.
    uint32_t PlugAndOpen(const std::vector<std::string>& options = {}) {
        const auto id = bus.Plug(options);
        // EXPECT rather than ASSERT keeps the helper returning; a failed plug yields id 0.
        EXPECT_TRUE(id.has_value());
        EXPECT_EQ(t.Initialize(), 1);
        EXPECT_EQ(t.OpenFirstDevice(), 1);
        return id.value_or(0);
    }

    int Format(FormatParams params) {
        const int result = t.FormatToken(params);
        // Every format, whatever its result, must leave no current device.
        EXPECT_EQ(t.IsDeviceOpen(), 0) << "the device is closed after every call";
        return result;
    }

    std::string WriteFile(const std::string& name, size_t size) {
        return kov::testing::WriteImageFile(dir / name, size);
    }

    // Image paths point into the test directory; the files themselves are written by each test.
    FormatParams ImageParams(bool pki = false) {
        FormatParams params{};
        std::strcpy(params.isoPath, (dir / "image.iso").c_str());
        std::strcpy(params.sigPath, (dir / "image.sig").c_str());
        params.updateCdrom = 1;
        params.pkiInitialize = pki ? 1 : 0;
        return params;
    }
};

TEST_F(EngineE2E, BothFlagsClearOnlyResetsAndClearsTheCustomerNumber) {
    const uint32_t id = PlugAndOpen();
    // With both flags clear, the dump checks below show only the reset and the cleared customer
    // number.
    EXPECT_EQ(Format(FormatParams{}), Success);
    const json dump = bus.Dump(id);
    EXPECT_EQ(dump["customer_number"], "00000000");
    EXPECT_EQ(dump["stats"]["mac_failures"], 0);
    EXPECT_EQ(Format(FormatParams{}), Failed) << "no current device any more";
}

TEST_F(EngineE2E, PkiInitialisationBuildsTheTokenFileSystem) {
    const uint32_t id = PlugAndOpen({"--cos", "0x21"});
    // The exchange count before the format lets the test record how many exchanges one format with
    // PKI takes.
    const uint64_t before = bus.Dump(id)["stats"]["exchanges"];
    FormatParams params{};
    params.pkiInitialize = 1;
    std::strcpy(params.tokenLabel, "Station 7");
    std::strcpy(params.userPin, "2036");  // its MD5 holds two FF bytes
    params.userPinRetry = 3;
    ASSERT_EQ(Format(params), Success);
    const json dump = bus.Dump(id);
    ::testing::Test::RecordProperty(
        "exchanges_per_format_with_pki",
        std::to_string(dump["stats"]["exchanges"].get<uint64_t>() - before));

    EXPECT_EQ(dump["stats"]["mac_failures"], 0);
    // A size of -1 checks only that the file exists.
    const std::pair<const char*, int> files[] = {{"3F00", -1},  {"2001", -1},    {"FFFD", 2493},
                                                 {"A001", 474}, {"A002", 30000}, {"A003", 15000}};
    for (auto [fid, size] : files) {
        const json* file = FindFile(dump, fid);
        ASSERT_NE(file, nullptr) << fid;
        if (size >= 0) {
            EXPECT_EQ((*file)["size"], size) << fid;
        }
    }
    EXPECT_EQ((*FindFile(dump, "A001"))["path"], "3F00/2001/A001");

    // Key slots 1..9 (two records each), the key record, then the user and SO PINs.
    const json& records = dump["key_records"];
    // 9 slots × 2 records, plus the key record, plus the two PINs: 18 + 1 + 2 = 21.
    ASSERT_EQ(records.size(), 21u);
    for (int slot = 0; slot < 9; ++slot) {
        EXPECT_EQ(records[2 * slot]["p2"], slot + 1);
        EXPECT_EQ(records[2 * slot + 1]["p2"], slot + 1);
    }
    // Index 18 is the key record; only its first 9 bytes are compared.
    EXPECT_EQ(records[18]["data"].get<std::string>().substr(0, 18), "0010031010C0010000");
    std::map<int, json> pins;
    for (const auto& pin : dump["pins"]) {
        pins[pin["id"].get<int>()] = pin;
    }
    EXPECT_EQ(pins[0]["hash"], Md5PinHex("2036"));
    // A retry limit of 3 is stored as "33", with the limit in both nibbles; the SO PIN's default
    // shows as "66".
    EXPECT_EQ(pins[0]["retry"], "33");
    EXPECT_EQ(pins[1]["hash"], Md5PinHex("vantel"));
    EXPECT_EQ(pins[1]["retry"], "66");

    // The dump gives file data as hex text, so byte offset n starts at character 2n and a field of
    // m bytes spans 2m characters.
    const std::string info = (*FindFile(dump, "A001"))["data"];
    const auto field = [&](size_t offset, size_t size) {
        return info.substr(2 * offset, 2 * size);
    };
    EXPECT_EQ(field(0, 4), Hex(reinterpret_cast<const uint8_t*>("KLFS"), 4));
    // The label is padded with spaces to 32 bytes.
    const std::string label = "Station 7" + std::string(23, ' ');
    EXPECT_EQ(field(10, 32), Hex(reinterpret_cast<const uint8_t*>(label.data()), 32));
    const std::string serial = dump["serial"];
    EXPECT_EQ(field(58, 16), Hex(reinterpret_cast<const uint8_t*>(serial.data()), 16));
    // Little-endian 0x00007530, that is 30000, the size of A002.
    EXPECT_EQ(field(86, 4), "30750000");
    // COS 0x21 is written as 02 01, twice.
    EXPECT_EQ(field(102, 4), "02010201");
    // From byte 114 on, 360 zero bytes remain, so the file's 474 bytes are 114 + 360.
    EXPECT_EQ(info.substr(2 * 114), std::string(2 * 360, '0'));
}

TEST_F(EngineE2E, VersionZeroIsRecordedAsOnePointZero) {
    const uint32_t id = PlugAndOpen({"--cos", "0x00"});
    FormatParams params{};
    params.pkiInitialize = 1;
    ASSERT_EQ(Format(params), Success);
    const std::string info = (*FindFile(bus.Dump(id), "A001"))["data"];
    // Four bytes at offset 102: version 0x00 is written as 01 00, twice.
    EXPECT_EQ(info.substr(2 * 102, 8), "01000100");
}

TEST_F(EngineE2E, AllZeroBlockWritesTheBuiltInLabelAndPins) {
    const uint32_t id = PlugAndOpen();
    FormatParams params{};
    params.pkiInitialize = 1;
    ASSERT_EQ(Format(params), Success);
    const json dump = bus.Dump(id);
    const std::string info = (*FindFile(dump, "A001"))["data"];
    const std::string label = "Kovra7100" + std::string(23, ' ');
    // Characters 20 to 83 are bytes 10 to 41, the 32-byte label field.
    EXPECT_EQ(info.substr(20, 64), Hex(reinterpret_cast<const uint8_t*>(label.data()), 32));
    for (const auto& pin : dump["pins"]) {
        // Id 0 is the user PIN and gets "5826"; the other PIN gets "vantel".
        EXPECT_EQ(pin["hash"], Md5PinHex(pin["id"] == 0 ? "5826" : "vantel"));
    }
}

TEST_F(EngineE2E, LongLabelIsCutTo32Characters) {
    const uint32_t id = PlugAndOpen();
    FormatParams params{};
    params.pkiInitialize = 1;
    // Forty label characters are given; only the first 32 reach the information file.
    std::memset(params.tokenLabel, 'Q', 40);
    ASSERT_EQ(Format(params), Success);
    const std::string info = (*FindFile(bus.Dump(id), "A001"))["data"];
    const std::string cut(32, 'Q');
    EXPECT_EQ(info.substr(20, 64), Hex(reinterpret_cast<const uint8_t*>(cut.data()), 32));
}

TEST_F(EngineE2E, CustomerNumberIsKeptWhenTheNextBlockGivesNone) {
    FormatParams params{};
    params.pkiInitialize = 1;
    // Byte 3 of the customer number is 1, which the dump shows as "00000001".
    params.customerNumber[3] = 1;
    uint32_t id = PlugAndOpen();
    ASSERT_EQ(Format(params), Success);
    EXPECT_EQ(bus.Dump(id)["customer_number"], "00000001");
    t.Finalize();
    bus.UnplugAll();
    // After a full teardown and a fresh plug, the second block carries no customer number.
    params.customerNumber[3] = 0;
    id = PlugAndOpen();
    ASSERT_EQ(Format(params), Success);
    EXPECT_EQ(bus.Dump(id)["customer_number"], "00000001");
}

TEST_F(EngineE2E, ImageUpdateReachesTheTokenByEitherPath) {
    // Each image size is sent through each of these COS versions.
    const char* versions[] = {"0x12", "0x13", "0x0D"};
    // 206849 bytes: more than two of the pieces the image is read in, and a short last sector.
    for (size_t size : {2048u, 2049u, 4096u, 6144u, 206849u}) {
        const std::string image = WriteFile("image.iso", size);
        // A signature file is written for the versions that send the image signed.
        WriteFile("image.sig", 128);
        for (const char* version : versions) {
            const uint32_t id = PlugAndOpen({"--cos", version});
            ASSERT_EQ(Format(ImageParams()), Success) << version << " " << size;
            const json dump = bus.Dump(id);
            EXPECT_EQ(dump["image"]["size"], size) << version;
            EXPECT_EQ(dump["image"]["sha256"], Sha256Hex(image)) << version << " " << size;
            EXPECT_EQ(dump["stats"]["mac_failures"], 0);
            t.Finalize();
            bus.UnplugAll();
        }
    }
}

TEST_F(EngineE2E, MissingImageFilesFailWithTheirOwnResults) {
    // Sector by sector: the image file is read before anything is sent.
    PlugAndOpen({"--cos", "0x12"});
    // No image file has been written yet, so the by-sector path fails on the file itself.
    EXPECT_EQ(Format(ImageParams()), ImageFileError);
    t.Finalize();
    bus.UnplugAll();
    // Signed: an empty image fails the update before anything is sent.
    WriteFile("image.sig", 16);
    WriteFile("image.iso", 0);
    uint32_t id = PlugAndOpen({"--cos", "0x13"});
    EXPECT_EQ(Format(ImageParams(true)), ImageUpdateFailed);
    // PKI was requested, but it never runs once the image update fails.
    EXPECT_EQ(FindFile(bus.Dump(id), "A001"), nullptr) << "no PKI step after a failed update";
    t.Finalize();
    bus.UnplugAll();
    // Signed without a signature: nothing at all is sent for the image.
    std::filesystem::remove(dir / "image.sig");
    WriteFile("image.iso", 2048);
    id = PlugAndOpen({"--cos", "0x13"});
    EXPECT_EQ(Format(ImageParams()), ImageUpdateFailed);
    // An image size of 0 in the dump shows that no image data reached the token.
    EXPECT_EQ(bus.Dump(id)["image"]["size"], 0);
}

TEST_F(EngineE2E, WrongResetAnswerLengthFails) {
    for (const char* length : {"16", "18"}) {
        PlugAndOpen({"--reset-length", length});
        // Both lengths make the format fail outright.
        EXPECT_EQ(Format(FormatParams{}), Failed) << length;
        t.Finalize();
        bus.UnplugAll();
    }
}

TEST_F(EngineE2E, TokenPulledMidFormatFailsWithoutHanging) {
    // Gone after the reset and the customer number: somewhere inside the PKI script.
    for (const char* after : {"3", "9", "40"}) {
        PlugAndOpen({"--unplug-after", after});
        FormatParams params{};
        params.pkiInitialize = 1;
        const int result = Format(params);
        // Depending on where the token vanishes, either result is accepted.
        EXPECT_TRUE(result == Failed || result == PkiInitFailed) << after << ": " << result;
        t.Finalize();
        bus.UnplugAll();
    }
}

TEST_F(EngineE2E, OlderCosWithoutCustomerNumberStillFormats) {
    const uint32_t id = PlugAndOpen({"--old-cos"});
    FormatParams params{};
    params.pkiInitialize = 1;
    EXPECT_EQ(Format(params), Success);
    // A003 is still created on a COS without a customer number.
    EXPECT_NE(FindFile(bus.Dump(id), "A003"), nullptr);
}

TEST_F(EngineE2E, AreasBeyondTheCreationDataAreRefusedBeforeTheTokenChanges) {
    const uint32_t id = PlugAndOpen();
    const uint64_t before = bus.Dump(id)["stats"]["exchanges"];
    FormatParams params{};
    params.pkiInitialize = 1;
    params.publicAreaSize = 70000;
    EXPECT_EQ(Format(params), PkiInitFailed);
    // An unchanged exchange count shows the block was refused before any command went out.
    EXPECT_EQ(bus.Dump(id)["stats"]["exchanges"], before);
}

// Files and parameter blocks a clumsy or hostile operator can hand the table. Each ends in
// its failure code within a few seconds, with nothing of the image sent where the file
// is refused, and the process alive.
TEST_F(EngineE2E, HostileFilesAndParametersFailCleanly) {
    // A FIFO with no writer: opening it for reading would block for ever.
    const std::string fifo = (dir / "fifo").string();
    // The FIFO gets no writer in this test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // One byte is written, then the file is resized, so a file larger than 4 GiB needs no real
    // data.
    const auto sparse = [&](const std::string& name, uintmax_t size) {
        std::ofstream(dir / name, std::ios::binary).put('x');
        std::filesystem::resize_file(dir / name, size);
        return (dir / name).string();
    };
    // 2^32 + 2048 bytes is just past what a 32-bit size can hold.
    const std::string bigImage = sparse("big.iso", (uintmax_t{1} << 32) + 2048);
    const std::string hugeSignature = sparse("huge.sig", (uintmax_t{1} << 32) + 16);
    WriteFile("image.iso", 4096);
    WriteFile("image.sig", 64);
    WriteFile("long.sig", 4096);  // one byte more than one command carries
    WriteFile("max.sig", 4095);   // the longest that fits
    const std::string image = (dir / "image.iso").string();

    struct Case {
        const char* what;
        const char* cos;
        std::string iso;  // "" = image.iso
        std::string sig;  // "" = image.sig
        uint8_t soRetry;
        uint8_t userRetry;
        bool pki;
        int expected;
        bool imageWritten;
    };
    const std::string directory = dir.string();
    const Case cases[] = {
        {"image is a directory, by sector", "0x12", directory, "", 0, 0, false, ImageFileError,
         false},
        {"image is a directory, signed", "0x13", directory, "", 0, 0, false, ImageUpdateFailed,
         false},
        {"image is a FIFO, by sector", "0x12", fifo, "", 0, 0, false, ImageFileError, false},
        {"image is a FIFO, signed", "0x13", fifo, "", 0, 0, false, ImageUpdateFailed, false},
        {"signature is a FIFO", "0x13", "", fifo, 0, 0, false, ImageUpdateFailed, false},
        {"signature is a directory", "0x13", "", directory, 0, 0, false, ImageUpdateFailed, false},
        {"image beyond 4 GiB, by sector", "0x12", bigImage, "", 0, 0, false, ImageFileError, false},
        {"image beyond 4 GiB, signed", "0x13", bigImage, "", 0, 0, false, ImageUpdateFailed, false},
        {"signature of 4 GiB + 16 bytes", "0x13", "", hugeSignature, 0, 0, false, ImageUpdateFailed,
         false},
        {"signature longer than a command", "0x13", "", (dir / "long.sig").string(), 0, 0, false,
         ImageUpdateFailed, false},
        {"longest signature", "0x13", "", (dir / "max.sig").string(), 0, 0, false, Success, true},
        {"SO PIN retry 16", "0x13", "", "", 16, 0, true, PkiInitFailed, false},
        {"user PIN retry 255", "0x13", "", "", 0, 255, true, PkiInitFailed, false},
        {"retry limits 15", "0x13", "", "", 15, 15, true, Success, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = PlugAndOpen({"--cos", c.cos});
        const uint64_t before = bus.Dump(id)["stats"]["exchanges"];
        FormatParams params = ImageParams(c.pki);
        // An empty iso field means the 4096-byte image.iso.
        std::strcpy(params.isoPath, (c.iso.empty() ? image : c.iso).c_str());
        if (!c.sig.empty()) {
            std::strcpy(params.sigPath, c.sig.c_str());
        }
        params.soPinRetry = c.soRetry;
        params.userPinRetry = c.userRetry;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Format(params), c.expected);
        // Each case must end within five seconds, so an open on the FIFO that blocks fails the
        // test instead of hanging it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        const json dump = bus.Dump(id);
        // Only cases that reach the image write leave image.iso's 4096 bytes on the token.
        EXPECT_EQ(dump["image"]["size"], c.imageWritten ? 4096u : 0u);
        // Retry limits above 15 must be refused with no exchange at all; 15 itself formats
        // successfully.
        if (c.soRetry > 15 || c.userRetry > 15) {
            EXPECT_EQ(dump["stats"]["exchanges"], before) << "refused before anything is sent";
        }
        t.Finalize();
        bus.UnplugAll();
    }
}

TEST_F(EngineE2E, TableBasicsAndInterfaceName) {
    char name[KOV_INTERFACE_NAME_SIZE];
    // Filling with 'x' lets the loop below prove that every byte after "SCSI" is set to zero.
    std::memset(name, 'x', sizeof(name));
    // A null buffer is refused with 0.
    EXPECT_EQ(t.GetInterfaceName(nullptr), 0);
    EXPECT_EQ(t.GetInterfaceName(name), 1);
    EXPECT_STREQ(name, "SCSI");
    for (size_t i = 4; i < sizeof(name); ++i) {
        ASSERT_EQ(name[i], 0) << i;
    }
    // Initialize succeeds with no token plugged; only the open fails.
    ASSERT_EQ(t.Initialize(), 1);
    EXPECT_EQ(t.OpenFirstDevice(), 0) << "no token present";
    EXPECT_EQ(t.IsDeviceOpen(), 0);
}

TEST_F(EngineE2E, ACProgramFormatsThroughTheHeaderAlone) {
    bus.Plug();
    std::string program = CLIENT_PATH;
    std::string library = KOVINIT_PATH;
    // The client receives the engine library's path as its only argument.
    char* argv[] = {program.data(), library.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn takes argv[0] as a path, with no PATH search.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    // The client must exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(
        new kov::testing::EngineLibraryEnvironment(KOVSIM_PATH, KOVINIT_PATH));
    return RUN_ALL_TESTS();
}
