#include "engine_loader.h"

#include "library_file_name.h"

namespace kov::batch {

namespace {

// The directory of a program path, with its trailing separator; "" when there is none.
// Both separators are accepted so that the same code reads Windows and POSIX paths.
std::string DirectoryWithSeparator(const std::string& path) {
    const std::string::size_type last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// A table with an empty slot is unusable: calling through it would end the program.
bool Complete(const InitFunctionList& t) {
    return t.Initialize != nullptr && t.Finalize != nullptr && t.WaitForDeviceEvent != nullptr &&
           t.FormatToken != nullptr && t.IsDeviceOpen != nullptr && t.GetInterfaceName != nullptr &&
           t.WaitDeviceChange != nullptr && t.OpenFirstDevice != nullptr &&
           t.TransmitApdu != nullptr;
}

bool HasDirectory(const std::string& name) {
    return name.find_first_of("/\\") != std::string::npos;
}

}  // namespace

CEngineLoader::CEngineLoader(platform::Platform& platform) : platform_(platform) {}

CEngineLoader::~CEngineLoader() = default;

void CEngineLoader::SetFileName(const std::string& fileName) {
    if (fileName != fileName_ && module_ != nullptr) {
        Unload();
    }
    fileName_ = fileName;
}

bool CEngineLoader::Load() {
    if (module_ != nullptr && table_ != nullptr) {
        return true;
    }
    if (fileName_.empty()) {
        return false;
    }
    const std::string mapped = PlatformLibraryFileName(fileName_);
    std::unique_ptr<platform::DynamicLibrary> library;
    // Beside the program first, so that the build tree and an installed tree use the
    // engine that came with the program; then whatever the platform's search finds.
    if (!HasDirectory(mapped)) {
        const std::string directory = DirectoryWithSeparator(platform_.ProgramPath());
        if (!directory.empty()) {
            library = platform_.OpenLibrary(directory + mapped);
        }
    }
    if (library == nullptr) {
        library = platform_.OpenLibrary(mapped);
    }
    if (library == nullptr) {
        return false;
    }
    auto* getFunctionList =
        reinterpret_cast<Init_GetFunctionList_t>(library->Symbol(kEngineExport));
    if (getFunctionList == nullptr) {
        return false;  // the library is freed as it goes out of scope
    }
    InitFunctionList* table = nullptr;
    if (getFunctionList(&table) == 0 || table == nullptr || !Complete(*table)) {
        return false;
    }
    // The station table is optional: an engine without it still drives the batch page.
    const KovStationFunctionList* station = nullptr;
    if (auto* getStationList =
            reinterpret_cast<Station_GetFunctionList_t>(library->Symbol(kStationExport));
        getStationList == nullptr || getStationList(&station) == 0 || station == nullptr ||
        station->size < offsetof(KovStationFunctionList, GetCurrentToken)) {
        station = nullptr;
    }
    module_ = std::move(library);
    table_ = table;
    station_ = station;
    return true;
}

bool CEngineLoader::Unload() {
    table_ = nullptr;
    station_ = nullptr;
    if (module_ == nullptr) {
        return false;
    }
    module_.reset();
    return true;
}

}  // namespace kov::batch
