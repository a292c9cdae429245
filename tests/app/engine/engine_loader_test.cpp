/*
 * Tests CEngineLoader and the mapping of library file names, using a fake platform whose libraries
 * map file names to symbol addresses. Each test registers a library path with the engine export,
 * names a library with SetFileName, and checks Load, Unload, IsLoaded and GetFunctionTable against
 * the platform's load and unload counts. RecordingPlatform also shows which names were asked for
 * and in what order. The four extern "C" exports act as the engine's entry function: one hands
 * back a full table, one a table with a null slot, one null, and one returns 0.
 */
#include "engine_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_file_name.h"
#include "support/fake_platform.h"
#include "support/stub_engine_table.h"

namespace kov::batch {
namespace {

// A fake platform that also records every library name it is asked to open.
class RecordingPlatform : public testing::FakePlatform {
  public:
    // Records the name before delegating, so the list also holds names the fake platform fails to
    // open.
    std::unique_ptr<platform::DynamicLibrary> OpenLibrary(const std::string& fileName) override {
        requested.push_back(fileName);
        return FakePlatform::OpenLibrary(fileName);
    }
    std::vector<std::string> requested;
};

// The table GoodExport hands out; tests compare GetFunctionTable against its address to prove the
// loaded table is this one.
InitFunctionList g_table = testing::StubEngineTable();
// Built once at static initialisation from a full stub table, so only the FormatToken slot differs
// from g_table.
InitFunctionList g_emptySlotTable = [] {
    InitFunctionList table = testing::StubEngineTable();
    table.FormatToken = nullptr;  // one empty slot is enough to be unusable
    return table;
}();

extern "C" int GoodExport(InitFunctionList** out) {
    *out = &g_table;
    return 1;
}
extern "C" int ExportReturningZero(InitFunctionList** out) {
    *out = &g_table;  // even with a table stored, 0 means failure
    return 0;
}
extern "C" int ExportWithAnEmptySlot(InitFunctionList** out) {
    *out = &g_emptySlotTable;
    return 1;
}
extern "C" int ExportLeavingNull(InitFunctionList** out) {
    *out = nullptr;
    return 1;
}

// The fake platform's symbol map holds plain pointers, so each export is stored as void* under the
// export's name.
void* Address(Init_GetFunctionList_t fn) {
    return reinterpret_cast<void*>(fn);
}

// The name the loader tries first: the engine file name, with .dll mapped to .so, in the fake
// program's directory.
const std::string kBeside =
    "/fake/bin/kovinit_SCSI.so";  // FakePlatform's program: /fake/bin/program
const std::string kBare = "kovinit_SCSI.so";

TEST(LibraryFileName, MapsATrailingDllToThePlatformSuffix) {
    struct Case {
        const char* name;
        const char* suffix;
        const char* expected;
    };
    const Case cases[] = {
        {"kovinit_SCSI.dll", ".so", "kovinit_SCSI.so"},
        {"kovinit_SCSI.DLL", ".so", "kovinit_SCSI.so"},
        {"kovinit_SCSI.dll", ".dll", "kovinit_SCSI.dll"},
        {"C:\\tools\\kovinit_SCSI.dll", ".so", "C:\\tools\\kovinit_SCSI.so"},
        {"libfoo.so", ".so", "libfoo.so"},
        {"foo.dll.bak", ".so", "foo.dll.bak"},
        {".dll", ".so", ".dll"},
        {"", ".so", ""},
    };
    // The name is streamed into the failure message so a failing row can be identified.
    for (const Case& c : cases) {
        EXPECT_EQ(MapLibraryFileName(c.name, c.suffix), c.expected) << c.name;
    }
    EXPECT_EQ(PlatformLibraryFileName(kEngineFileName), kBare);  // this build is POSIX
}

TEST(EngineLoader, TwoLoadsLoadTheLibraryOnce) {
    RecordingPlatform platform;
    // Only the beside-the-program path is registered, so the first lookup succeeds and no
    // bare-name search happens.
    platform.libraries[kBeside][kEngineExport] = Address(GoodExport);
    CEngineLoader loader(platform);
    loader.SetFileName(kEngineFileName);
    ASSERT_TRUE(loader.Load());
    loader.SetFileName(kEngineFileName);  // the same name keeps the library
    ASSERT_TRUE(loader.Load());
    // One load and no unloads: the second Load with an unchanged name reuses the open library.
    EXPECT_EQ(platform.LibraryLoads(), 1);
    EXPECT_EQ(platform.LibraryUnloads(), 0);
    EXPECT_EQ(loader.GetFunctionTable(), &g_table);
}

TEST(EngineLoader, LooksBesideTheProgramFirstThenByTheLibrarySearch) {
    {
        RecordingPlatform platform;
        platform.libraries[kBeside][kEngineExport] = Address(GoodExport);
        CEngineLoader loader(platform);
        loader.SetFileName(kEngineFileName);
        ASSERT_TRUE(loader.Load());
        EXPECT_EQ(platform.requested, std::vector<std::string>{kBeside});
    }
    {
        RecordingPlatform platform;
        // Only the bare name exists, so the first attempt beside the program fails and the loader
        // falls back to the bare name, giving two requests.
        platform.libraries[kBare][kEngineExport] = Address(GoodExport);
        CEngineLoader loader(platform);
        loader.SetFileName(kEngineFileName);
        ASSERT_TRUE(loader.Load());
        EXPECT_EQ(platform.requested, (std::vector<std::string>{kBeside, kBare}));
    }
    {
        // A name with a directory is used as it stands.
        RecordingPlatform platform;
        CEngineLoader loader(platform);
        loader.SetFileName("/opt/kov/kovinit_SCSI.dll");
        EXPECT_FALSE(loader.Load());
        // Only the .dll to .so suffix change is applied; the program directory is not tried.
        EXPECT_EQ(platform.requested, std::vector<std::string>{"/opt/kov/kovinit_SCSI.so"});
    }
}

TEST(EngineLoader, EmptyNameFailsWithoutAskingThePlatform) {
    RecordingPlatform platform;
    // A library registered under the empty name proves that Load never reaches the platform: an
    // empty name is refused before any open.
    platform.libraries[""][kEngineExport] = Address(GoodExport);
    CEngineLoader loader(platform);
    EXPECT_FALSE(loader.Load());
    loader.SetFileName("");
    EXPECT_FALSE(loader.Load());
    EXPECT_TRUE(platform.requested.empty());
    EXPECT_EQ(loader.GetFunctionTable(), nullptr);
}

TEST(EngineLoader, UnusableLibrariesLeaveNothingLoaded) {
    struct Case {
        const char* what;
        void* exportAddress;  // nullptr: the export is missing
    };
    const Case cases[] = {
        {"missing export", nullptr},
        {"export returns 0", Address(ExportReturningZero)},
        {"export leaves the table null", Address(ExportLeavingNull)},
        {"table with an empty slot", Address(ExportWithAnEmptySlot)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingPlatform platform;
        // Taking the reference creates the library entry even when no export is added, so "missing
        // export" is a library that opens but lacks the symbol.
        auto& symbols = platform.libraries[kBeside];
        if (c.exportAddress != nullptr) {
            symbols[kEngineExport] = c.exportAddress;
        }
        CEngineLoader loader(platform);
        loader.SetFileName(kEngineFileName);
        EXPECT_FALSE(loader.Load());
        EXPECT_FALSE(loader.Load());  // every Load fails, nothing is kept in between
        EXPECT_FALSE(loader.IsLoaded());
        EXPECT_EQ(loader.GetFunctionTable(), nullptr);
        // Two loads and two unloads: each failed Load opens the library and closes it again before
        // returning.
        EXPECT_EQ(platform.LibraryLoads(), 2);
        EXPECT_EQ(platform.LibraryUnloads(), 2);
    }
}

TEST(EngineLoader, UnloadAndRenameFreeTheLibrary) {
    RecordingPlatform platform;
    platform.libraries[kBeside][kEngineExport] = Address(GoodExport);
    platform.libraries["/fake/bin/other.so"][kEngineExport] = Address(GoodExport);
    CEngineLoader loader(platform);

    EXPECT_FALSE(loader.Unload());  // nothing loaded: harmless
    EXPECT_FALSE(loader.IsLoaded());

    loader.SetFileName(kEngineFileName);
    ASSERT_TRUE(loader.Load());
    // Renaming unloads at once (one unload, table null), and the next Load opens
    // /fake/bin/other.so, making two loads.
    loader.SetFileName("other.dll");  // another name frees the old library at once
    EXPECT_EQ(platform.LibraryUnloads(), 1);
    EXPECT_EQ(loader.GetFunctionTable(), nullptr);
    ASSERT_TRUE(loader.Load());
    EXPECT_EQ(platform.LibraryLoads(), 2);

    EXPECT_TRUE(loader.Unload());
    EXPECT_EQ(platform.LibraryUnloads(), 2);
    EXPECT_EQ(loader.GetFunctionTable(), nullptr);
    // A second Unload returns false and leaves the unload count at 2.
    EXPECT_FALSE(loader.Unload());
    EXPECT_EQ(platform.LibraryUnloads(), 2);
}

}  // namespace
}  // namespace kov::batch
