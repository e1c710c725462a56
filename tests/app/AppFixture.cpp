/*
 * Implements the fixture the app tests share. SetUp points HOME at the test's temporary folder and
 * routes error messages into the errors list. TearDown destroys the forms and resets the error
 * presenter, dialog, tick, idle-wait, sleep and folder hooks to their defaults. VirtualTime
 * replaces the tick source, idle wait and sleep with a counter that jumps forward, and resets them
 * when destroyed. makeImage and expectedFrames give a test an image and the exact frames the
 * program must send for it.
 */
#include "AppFixture.h"

#include "rtl/IOUtils.h"
#include "rtl/Ticks.h"

#include <QTest>

#include <chrono>
#include <cstdlib>
#include <thread>

void AppTest::SetUp() {
    ::setenv("HOME", home.path().c_str(), 1);
    framework::SetErrorPresenter([this](const QString& message) { errors << message; });
}

void AppTest::TearDown() {
    framework::Application->DestroyForms();
    framework::SetErrorPresenter({});
    framework::SetOpenDialogSource({});
    rtl::SetTickSource({});
    framework::SetIdleWait({});
    rtl::SetSleep({});
    rtl::SetPublicFolderSource({});
    rtl::SetDeviceFolderSource({});
    ReceivedText.clear();
}

// Polls each millisecond for up to five seconds of real time; on timeout it adds a non-fatal
// failure and returns, so the test goes on and its own checks report what is missing.
void AppTest::waitUntilQueued(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Form1->SerialPort1.InputCount() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the bytes never reached the program";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void AppTest::startProgram() {
    framework::Application->CreateForm(Form1);
    framework::Application->CreateForm(Form2);
    ASSERT_TRUE(framework::Application->BuildForms());
    Form1->show();
}

void AppTest::click(QWidget* control) { QTest::mouseClick(control, Qt::LeftButton); }

QStringList AppTest::logLines() const {
    QStringList lines;
    for (int i = 0; i < Form1->Memo1->Lines().Count(); ++i) lines << Form1->Memo1->Lines()[i];
    return lines;
}

QString AppTest::writeImage(const std::string& name, const QByteArray& bytes) const {
    return QString::fromStdString(home.write(name, std::string_view(bytes.constData(), bytes.size())));
}

void AppTest::recordLog() {
    QObject::connect(Form1->Memo1, &QPlainTextEdit::textChanged, Form1,
                     [this] {
                         // Each change stores the whole log text together with its time, so
                         // logHistory[i] and logTimes[i] belong to each other.
                         logHistory << Form1->Memo1->Text();
                         logTimes.push_back(std::chrono::steady_clock::now());
                     });
}

std::chrono::steady_clock::time_point AppTest::loggedAt(const QString& end) const {
    for (qsizetype i = 0; i < logHistory.size(); ++i)
        if (logHistory[i].endsWith(end)) return logTimes[static_cast<std::size_t>(i)];
    ADD_FAILURE() << "never in the log: " << end.toStdString();
    return {};
}

VirtualTime::VirtualTime() {
    rtl::SetTickSource([this] { return now; });
    framework::SetIdleWait([this](int waitMs) {
        const std::uint32_t to = now + static_cast<std::uint32_t>(waitMs);
        if (onWait) onWait(now, to);
        now = to;
    });
    // A whole upload's pauses before data bytes would take seconds.
    rtl::SetSleep([this](std::uint64_t ns) {
        if (onSleep) onSleep(ns);
        sleptNs_ += ns;
        // Only whole milliseconds move now and the rest carries over: three sleeps of 400000 ns
        // leave now unchanged twice, then add 1 and keep 200000 ns.
        now += static_cast<std::uint32_t>(sleptNs_ / 1000000);
        sleptNs_ %= 1000000;
    });
}

VirtualTime::~VirtualTime() {
    rtl::SetSleep({});
    framework::SetIdleWait({});
    rtl::SetTickSource({});
}

QByteArray makeImage(int size) {
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + i / 128) % 251);
    return image;
}

std::vector<std::uint8_t> expectedFrames(const QByteArray& image) {
    QByteArray filled = image;
    // Always adds 1 to 128 fill bytes: 200 bytes get 56 to make two blocks, while 0 or 256 bytes
    // get a whole block of fill.
    const int fill = 128 - image.size() % 128;
    filled.append(QByteArray(fill, '\x1A'));
    std::vector<std::uint8_t> wire;
    for (int k = 1; k <= filled.size() / 128; ++k) {
        const auto n = static_cast<std::uint8_t>(k);
        // Start byte 0x01, the block number and 255 minus it; the cast wraps numbers past 255, so
        // block 256 goes out as 0.
        wire.insert(wire.end(), {0x01, n, static_cast<std::uint8_t>(0xFF - n)});
        unsigned sum = 0;
        for (int i = (k - 1) * 128; i < k * 128; ++i) {
            const auto b = static_cast<std::uint8_t>(filled[i]);
            wire.push_back(b);
            sum += b;
        }
        wire.push_back(static_cast<std::uint8_t>(sum % 256));
    }
    wire.push_back(0x04);
    return wire;
}
