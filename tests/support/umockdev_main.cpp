// main() of the suites that run on the umockdev testbed: the program re-executes itself
// under umockdev-wrapper (which preloads umockdev's library) unless it already runs there,
// so ctest, a debugger or a developer can start it directly.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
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
