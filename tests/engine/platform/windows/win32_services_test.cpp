/*
 * Tests the Win32 services: the running program's path, loading a library by full path or bare
 * name and looking up its symbols, and threads from StartThread. A finished thread is joined when
 * its object is destroyed, and a terminated thread is left behind.
 */
#include "windows/win32_services.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "windows/win32_thread.h"

namespace kov::platform::windows_backend {
namespace {

std::string ProgramDirectory() {
    const std::string program = ProgramPath();
    // Keeps the trailing backslash, so a file name can be appended directly.
    return program.substr(0, program.find_last_of('\\') + 1);
}

TEST(ProgramPath, IsTheRunningExecutable) {
    const std::string path = ProgramPath();
    ASSERT_GT(path.size(), 4u);
    EXPECT_EQ(path.substr(path.size() - 4), ".exe");
    EXPECT_NE(path.find("windows_platform_test"), std::string::npos) << path;
    EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(OpenLibrary, LoadsByPathOrBareNameAndResolvesSymbols) {
    using AddFn = int (*)(int, int);
    for (const std::string& name :
         {ProgramDirectory() + "kov_test_library.dll", std::string("kov_test_library.dll")}) {
        SCOPED_TRACE(name);
        std::unique_ptr<DynamicLibrary> library = OpenLibrary(name);
        ASSERT_NE(library, nullptr);
        auto add = reinterpret_cast<AddFn>(library->Symbol("kov_test_add"));
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add(20, 22), 42);
        EXPECT_EQ(library->Symbol("kov_test_missing"), nullptr);
    }
    // Unloading frees the module.
    OpenLibrary("kov_test_library.dll").reset();
    EXPECT_EQ(GetModuleHandleA("kov_test_library.dll"), nullptr);
    EXPECT_EQ(OpenLibrary("kov_no_such_library.dll"), nullptr);
}

TEST(Win32Thread, RunsToCompletionAndIsJoined) {
    std::atomic<int> runs{0};
    {
        std::unique_ptr<PlatformThread> thread = StartThread([&] { ++runs; });
        ASSERT_NE(thread, nullptr);
        // Polls until the body has run. Leaving the block then destroys the thread object, which
        // joins it.
        while (!thread->Finished()) {
            SwitchToThread();
        }
    }
    EXPECT_EQ(runs, 1);
}

TEST(Win32Thread, ATerminatedThreadIsLeftBehind) {
    // A manual-reset event that nothing ever sets, so the thread stays blocked until it is
    // terminated.
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> started{false};
    std::unique_ptr<PlatformThread> thread = StartThread([&] {
        started = true;
        WaitForSingleObject(never, INFINITE);
    });
    ASSERT_NE(thread, nullptr);
    // Waits for the body to start, so Terminate hits a blocked thread rather than one not yet
    // running.
    while (!started) {
        SwitchToThread();
    }
    EXPECT_FALSE(thread->Finished());
    EXPECT_TRUE(thread->Terminate());
    thread.reset();  // does not wait for the terminated thread
    CloseHandle(never);
}

}  // namespace
}  // namespace kov::platform::windows_backend
