// A station process for the records tests: opens a store as a front end does and obeys
// one command per line of standard input, answering one line each, so that a test can
// run several stations at once, kill one mid-write, or stop the server between records.
//
//   records_writer STORE LOCAL_DB STATION TIMEOUT_MS RETRY_MS
//   write SERIAL [RESULT]  -> "stored UUID" | "error STATUS MESSAGE"
//   loop PREFIX            -> "stored UUID" for PREFIX-0, PREFIX-1, ... until killed
//   lookup SERIAL          -> "found STATION TIME_MS local|shared" | "none local|shared" | "error
//   ..." flush                  -> "flushed STATUS pending N"
#include <iostream>
#include <sstream>
#include <string>

#include "provisioned_lookup.h"
#include "records_settings.h"
#include "run_context.h"

namespace {

using namespace kov::records;

ProvisioningRecord Record(const std::string& station, const std::string& serial, int result) {
    ProvisioningRecord record;
    record.uuid = NewRecordUuid();
    record.timeMs = NowUtcMs();
    record.station = station;
    record.osUser = OsUserName();
    record.tokenName = "KX 0004 VSCR 1";
    record.devicePath = "cdrom&ven_kovra&prod_token&rev_1.00#sr0";
    record.serial = serial;
    record.cosVersion = "1.3";
    record.operations = "pki,cdrom";
    record.resultCode = result;
    record.resultName = result == RESULT_SUCCESS ? "Success" : "PkiInitFailed";
    record.durationMs = 1234;
    record.imageSha256 = std::string(64, 'a');
    record.settingsFingerprint = std::string(64, 'b');
    record.programVersion = "test";
    return record;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: records_writer STORE LOCAL_DB STATION TIMEOUT_MS RETRY_MS\n";
        return 2;
    }
    RecordsSettings settings;
    std::string error;
    if (!SetStore(argv[1], "", &settings, &error)) {
        std::cerr << error << "\n";
        return 2;
    }
    settings.localPath = argv[2];
    settings.station = argv[3];
    settings.timeout = std::chrono::milliseconds(std::stol(argv[4]));
    settings.retryInterval = std::chrono::milliseconds(std::stol(argv[5]));
    auto store = OpenRecordsStore(settings, &error);
    auto provisioned = store ? ProvisionedLookup::Open(settings, &error) : nullptr;
    if (!provisioned) {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command, argument;
        int result = RESULT_SUCCESS;
        words >> command >> argument >> result;
        if (command == "write" || command == "loop") {
            for (long i = 0;; ++i) {
                const std::string serial =
                    command == "loop" ? argument + "-" + std::to_string(i) : argument;
                const ProvisioningRecord record = Record(settings.station, serial, result);
                const RecordsStatus status = store->Append(record);
                if (status == RecordsStatus::Ok) {
                    std::cout << "stored " << record.uuid << std::endl;
                } else {
                    std::cout << "error " << static_cast<int>(status) << " " << store->LastError()
                              << std::endl;
                }
                if (command == "write") {
                    break;
                }
            }
        } else if (command == "lookup") {
            const SerialLookup lookup = provisioned->Check(argument);
            const char* where = lookup.localOnly ? "local" : "shared";
            if (lookup.status != RecordsStatus::Ok) {
                std::cout << "error " << lookup.error << std::endl;
            } else if (lookup.lastSuccess) {
                std::cout << "found " << lookup.lastSuccess->station << " "
                          << lookup.lastSuccess->timeMs << " " << where << std::endl;
            } else {
                std::cout << "none " << where << std::endl;
            }
        } else if (command == "flush") {
            const RecordsStatus status = store->Flush();
            std::cout << "flushed " << static_cast<int>(status) << " pending "
                      << store->PendingCount() << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    return 0;
}
