// The main window's waits and its reading of received bytes.
#include "AppFixture.h"

#include "pump/SimPump.h"
#include "rtl/Ticks.h"

#include <chrono>
#include <optional>

using namespace std::chrono;

class WaitsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        startProgram();
    }
};

TEST_F(WaitsTest, delayWaitsTheFullTimeAcrossTheTickWrap) {
    // The counter starts 50 ms below its wrap to 0.
    const auto base = steady_clock::now();
    rtl::SetTickSource([base] {
        const auto ms = duration_cast<milliseconds>(steady_clock::now() - base).count();
        return static_cast<std::uint32_t>(0xFFFFFFFFu - 49u + static_cast<std::uint32_t>(ms));
    });
    const auto start = steady_clock::now();
    Form1->Delay(200);
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - start).count(), 199);
}

TEST_F(WaitsTest, delayHandlesEventsWhileItWaits) {
    // Virtual time, so that a slow first pass over the window's own events
    // cannot use up the wait before the event comes.
    std::uint32_t now = 0;
    rtl::SetTickSource([&] { return now; });
    std::optional<std::uint32_t> handledAt;
    bool came = false;
    // An event that comes 50 ms into the wait ends it there, as a real one
    // would; later waits let their whole span pass.
    framework::SetIdleWait([&](int waitMs) {
        if (came) {
            now += static_cast<std::uint32_t>(waitMs);
            return;
        }
        came = true;
        now += 50;
        QMetaObject::invokeMethod(Form1, [&] { handledAt = now; }, Qt::QueuedConnection);
    });
    Form1->Delay(300);
    EXPECT_EQ(handledAt, 50u);
    EXPECT_EQ(now, 300u) << "waits out the rest";
}

TEST_F(WaitsTest, delayEndsAtItsDeadlineWhenAPassIsSlow) {
    VirtualTime time;
    // A pending event whose handling takes 150 of the 200 ms.
    QMetaObject::invokeMethod(Form1, [&] { time.now += 150; }, Qt::QueuedConnection);
    Form1->Delay(200);
    EXPECT_EQ(time.now, 200u);
}

TEST_F(WaitsTest, delayOfZeroHandlesPendingEventsOnce) {
    bool ran = false;
    QMetaObject::invokeMethod(Form1, [&] { ran = true; }, Qt::QueuedConnection);
    Form1->Delay(0);
    EXPECT_TRUE(ran);
}

TEST_F(WaitsTest, uDelayGrowsWithTheSquareOfItsCount) {
    Form1->uDelay(0);  // returns at once, nothing to measure
    const auto start = steady_clock::now();
    Form1->uDelay(2000);  // 4 ms
    EXPECT_GE(duration_cast<microseconds>(steady_clock::now() - start).count(), 4000);
    const auto again = steady_clock::now();
    Form1->uDelay(500);  // a quarter millisecond
    EXPECT_GE(duration_cast<microseconds>(steady_clock::now() - again).count(), 250);
}

TEST_F(WaitsTest, receivedBytesAppendOneCharacterEach) {
    sim::SimPump pump;
    Form1->SerialPort1.SetDeviceName(QString::fromStdString(pump.devicePath()));
    Form1->SerialPort1.SetActive(true);
    Form1->SerialPort1RxChar(Form1);
    EXPECT_TRUE(ReceivedText.isEmpty()) << "nothing waiting adds nothing";
    const struct {
        std::string bytes;
        QString text;
    } pieces[] = {{"\x06\x15", QString(QChar(0x06)) + QChar(0x15)},
                  {"Resetting...", "Resetting..."},
                  {"\x80\xE9", QString(QChar(0x20AC)) + QChar(0xE9)},
                  {"\x81\x81", QString(QChar(0x81)) + QChar(0x81)}};
    QString expected;
    for (const auto& p : pieces) {
        pump.send(p.bytes);
        expected += p.text;
        // Poll as the upload does until the piece is in.
        for (int i = 0; i < 200 && ReceivedText.size() < expected.size(); ++i) {
            Form1->Delay(5);
            Form1->SerialPort1RxChar(Form1);
        }
        EXPECT_EQ(ReceivedText, expected);
    }
}

TEST_F(WaitsTest, readingAClosedPortFailsAndKeepsTheText) {
    ReceivedText = QStringLiteral("kept");
    try {
        Form1->SerialPort1RxChar(Form1);
        FAIL() << "no error";
    } catch (const serial::EComError& e) {
        EXPECT_EQ(e.Message(), "Can't perform this operation on a closed port");
    }
    EXPECT_EQ(ReceivedText, "kept");
}
