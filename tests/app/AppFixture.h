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

#include <chrono>
#include <cstdint>
#include <functional>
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
    // Every text the log showed since the call, in order, and when.
    void recordLog();
    // When the log first showed a text that ends so, since recordLog().
    std::chrono::steady_clock::time_point loggedAt(const QString& end) const;
    // Returns once the program's open port holds at least count bytes that
    // it has not read, so that a test does not guess how long they take.
    static void waitUntilQueued(int count);

    testsupport::TempDir home;
    QStringList errors;      // messages the error box would have shown
    QStringList logHistory;  // filled after recordLog()
    std::vector<std::chrono::steady_clock::time_point> logTimes;  // one for each of logHistory
};

// Virtual milliseconds for the program's waits while the object lives: the
// tick counter reads `now`, and a wait for window events or a short sleep
// lets its whole span pass at once instead of sleeping. onWait runs at the
// start of each wait for events with the span it covers; what it puts on
// the line the program reads only after the wait, as it would in real time.
// onSleep runs for each short sleep with its length.
class VirtualTime {
public:
    VirtualTime();
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    std::uint32_t now = 0;
    std::function<void(std::uint32_t from, std::uint32_t to)> onWait;
    std::function<void(std::uint64_t ns)> onSleep;

private:
    std::uint64_t sleptNs_ = 0;  // slept below the next millisecond
};

// The bytes of a firmware image of the given size: not the fill byte, and
// different from block to block.
QByteArray makeImage(int size);
// What the program must send for an image after the handshake: every block
// frame of the filled image, then EOT.
std::vector<std::uint8_t> expectedFrames(const QByteArray& image);
