// Test entry for the GUI suites: one QApplication for the whole run, and a data folder of
// the run's own (XDG_DATA_HOME). Listing the tests (done at build time to register them)
// needs no display and creates none.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "error_message.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The batch page keeps provisioning records in the user's data folder unless its
    // settings say otherwise: a folder of this run's own, removed at the end.
    char data[] = "/tmp/kovgui-data.XXXXXX";
    if (mkdtemp(data) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("XDG_DATA_HOME", data, 1);
    struct RemoveData {
        std::string path;
        ~RemoveData() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeData{data};
    std::unique_ptr<QApplication> app;
    if (!GTEST_FLAG_GET(list_tests)) {
        app = std::make_unique<QApplication>(argc, argv);
        // A modal message box would wait for a click nobody makes: unless a test records
        // the messages itself, they are printed and answered at once.
        SetErrorMessageHandler([](QWidget*, int stringId) {
            std::fprintf(stderr, "error message %d answered by the test program\n", stringId);
        });
    }
    return RUN_ALL_TESTS();
}
