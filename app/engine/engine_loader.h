// CEngineLoader binds a front end to the engine library at run time: it loads the library
// by file name, resolves its only export Init_GetFunctionList and keeps the table of nine
// functions the export hands out. Loading is lazy: Load does the work once while the file
// name stays the same.
//
// Not thread-safe: one thread (the GUI thread, or the CLI's main thread) drives a loader.
#pragma once

#include <memory>
#include <string>

#include "kovinit.h"
#include "kovstation.h"
#include "platform.h"

namespace kov::batch {

// The engine's file name as the front ends ask for it; the loader maps it to the
// platform's form (kovinit_SCSI.so on Linux).
inline constexpr const char* kEngineFileName = "kovinit_SCSI.dll";
// The engine's export of the nine-function table, and of the station table (optional).
inline constexpr const char* kEngineExport = "Init_GetFunctionList";
inline constexpr const char* kStationExport = "Station_GetFunctionList";

class CEngineLoader {
  public:
    explicit CEngineLoader(platform::Platform& platform = platform::ActivePlatform());
    // Frees a library still held. The batch runner finalises the engine and ends its
    // worker before that; anyone else must not keep using the table afterwards.
    virtual ~CEngineLoader();

    CEngineLoader(const CEngineLoader&) = delete;
    CEngineLoader& operator=(const CEngineLoader&) = delete;

    // Stores the file name. A different name (case-sensitive byte comparison) frees a
    // library loaded under the old one; the same name keeps it.
    void SetFileName(const std::string& fileName);
    const std::string& FileName() const { return fileName_; }

    // true when a library and its table are held. Otherwise, with a non-empty file name:
    // maps the name to the platform's form (a trailing ".dll" becomes the platform's
    // suffix), tries it beside the running program, then by the platform's library
    // search; resolves Init_GetFunctionList and calls it for the table. A missing export,
    // an export that returns 0, leaves the table null or hands out a table with a null
    // slot frees the library again: nothing stays loaded. An empty file name fails without asking
    // the platform. Blocks for the load (the library's static initialisation runs).
    bool Load();

    // The engine's table; null unless the last Load returned true and no SetFileName or
    // Unload has freed the library since.
    InitFunctionList* GetFunctionTable() const { return table_; }
    // The engine's station table (kovstation.h), resolved with the table; null when the
    // library does not export one. Check each function with KOV_STATION_HAS.
    const KovStationFunctionList* GetStationTable() const { return station_; }
    bool IsLoaded() const { return module_ != nullptr; }

    // Frees the library and forgets its table. true when a library was freed, false when
    // none was held (harmless).
    bool Unload();

  private:
    platform::Platform& platform_;
    std::unique_ptr<platform::DynamicLibrary> module_;
    std::string fileName_;
    InitFunctionList* table_ = nullptr;
    const KovStationFunctionList* station_ = nullptr;
};

}  // namespace kov::batch
