// Main of the GUI test programs: a headless application object that lives
// as long as the tests.
#include "framework/Forms.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    framework::TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
