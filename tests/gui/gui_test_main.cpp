// Test entry for the GUI suites: one QApplication for the whole run. Listing the tests
// (done at build time to register them) needs no display and creates none.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <memory>

#include "error_message.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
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
