// main() of the suites that run on the umockdev testbed: the program re-executes itself
// under umockdev-wrapper (which preloads umockdev's library) unless it already runs there,
// so ctest, a debugger or a developer can start it directly.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Sanitizer builds: token models answer SG_IO on umockdev's own thread, whose GET CHALLENGE
// draws from OpenSSL; OpenSSL keeps random-generator state per thread and frees it when the
// thread ends, which umockdev's thread may not have done when the leak check runs at exit.
// The allocation is OpenSSL's (no frame of ours on the stack), so reports from inside it
// are suppressed here; the engine's own OpenSSL use is checked by the other suites.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}

int main(int argc, char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        // The preload comes before an AddressSanitizer runtime in the library list, which
        // ASan refuses unless told it is fine (other programs ignore ASAN_OPTIONS).
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options =
            (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
            "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        std::vector<char*> args;
        args.push_back(const_cast<char*>("umockdev-wrapper"));
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr,
                     "%s: cannot run umockdev-wrapper (%s); scripts/install-deps installs it\n",
                     argv[0], std::strerror(errno));
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
