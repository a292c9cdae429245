/*
 * Prints the version or usage to standard output and returns 0 for the first of --version or
 * --help found, before any application object exists; otherwise builds CFormatApp from all the
 * arguments and returns what its Run returns.
 */
#include <cstdio>
#include <cstring>

#include "format_app.h"
#include "kov_version.h"

int main(int argc, char** argv) {
    // Answered before the application object exists, so they need no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kovformat %s\n", kov::kVersion);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "Usage: kovformat [--version] [--help] [Qt options]\n"
                "The batch tool for USB security tokens; settings from kovformat.ini beside "
                "the program.\nSee kovformat(1).\n");
            return 0;
        }
    }
    CFormatApp app(argc, argv);
    return app.Run();
}
