#pragma once
// Starts the program's windows as the application does, headless, with a
// home folder of the test's own and the error box replaced by a recorder.

#include "Unit1.h"
#include "Unit2.h"
#include "support/QtPrinters.h"
#include "support/TempDir.h"

#include <QByteArray>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds Form1 and Form2 in the application's order and shows Form1.
    void startProgram();
    // A left click in the middle of the control, as a user gives it.
    static void click(QWidget* control);
    QStringList logLines() const;
    // Writes a firmware file into the home folder and returns its path.
    QString writeImage(const std::string& name, const QByteArray& bytes) const;
    // Every text the log showed since the call, in order.
    void recordLog();

    testsupport::TempDir home;
    QStringList errors;      // messages the error box would have shown
    QStringList logHistory;  // filled after recordLog()
};

// The bytes of a firmware image of the given size: not the fill byte, and
// different from block to block.
QByteArray makeImage(int size);
// What the program must send for an image after the handshake: every block
// frame of the filled image, then EOT.
std::vector<std::uint8_t> expectedFrames(const QByteArray& image);
