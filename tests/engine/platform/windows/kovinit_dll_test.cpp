// The engine library as the GUI binds it on Windows: LoadLibraryA("kovinit_SCSI.dll") (a
// copy lies beside this program), Init_GetFunctionList, the table.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kovinit.h"
#include "kovstation.h"
#include "windows/win32_services.h"

namespace kov::platform::windows_backend {
namespace {

// The names in a loaded module's export table.
std::vector<std::string> ExportedNames(HMODULE module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::vector<std::string> names;
    if (entry.VirtualAddress == 0) {
        return names;
    }
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    const auto* nameTable = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        names.emplace_back(reinterpret_cast<const char*>(base + nameTable[i]));
    }
    return names;
}

TEST(KovinitDll, LoadsByFileNameAndHandsOutItsTable) {
    std::unique_ptr<DynamicLibrary> engine = OpenLibrary("kovinit_SCSI.dll");
    ASSERT_NE(engine, nullptr) << "LoadLibraryA failed: " << GetLastError();
    // Export names are sorted: the nine-slot table's, then the station table's.
    EXPECT_EQ(ExportedNames(GetModuleHandleA("kovinit_SCSI.dll")),
              (std::vector<std::string>{"Init_GetFunctionList", "Station_GetFunctionList"}));

    auto getList = reinterpret_cast<Init_GetFunctionList_t>(engine->Symbol("Init_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    EXPECT_EQ(getList(nullptr), 0);
    InitFunctionList* table = nullptr;
    ASSERT_EQ(getList(&table), 1);
    ASSERT_NE(table, nullptr);
    InitFunctionList* again = nullptr;
    EXPECT_EQ(getList(&again), 1);
    EXPECT_EQ(again, table);

    char name[KOV_INTERFACE_NAME_SIZE];
    std::memset(name, 'x', sizeof(name));
    ASSERT_EQ(table->GetInterfaceName(name), 1);
    EXPECT_STREQ(name, "SCSI");

    auto getStation =
        reinterpret_cast<Station_GetFunctionList_t>(engine->Symbol("Station_GetFunctionList"));
    ASSERT_NE(getStation, nullptr);
    const KovStationFunctionList* station = nullptr;
    ASSERT_EQ(getStation(&station), 1);
    ASSERT_NE(station, nullptr);
    EXPECT_EQ(station->size, sizeof(KovStationFunctionList));
    KovTokenRef current{};
    current.size = sizeof(current);
    EXPECT_EQ(station->GetCurrentToken(&current), KOV_STATION_NO_TOKEN);

    // With no token on this machine: the manager starts, finds nothing, and stops.
    EXPECT_EQ(table->Initialize(), 1);
    EXPECT_EQ(table->OpenFirstDevice(), 0);
    EXPECT_EQ(table->IsDeviceOpen(), 0);
    EXPECT_EQ(table->Finalize(), 1);
}

}  // namespace
}  // namespace kov::platform::windows_backend
