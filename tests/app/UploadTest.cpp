// The upload through the Update button against the simulated pump.
#include "AppFixture.h"

#include "pump/SimPump.h"
#include "rtl/IOUtils.h"

#include <QRegularExpression>
#include <QTimer>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Bytes RESTART = {'#', '1', '0', '0', '\r'};
constexpr std::uint8_t WAKE_UP = 0x7B;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes repeat(const Bytes& part, int times) {
    Bytes all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), part.begin(), part.end());
    return all;
}

double since(steady_clock::time_point from, steady_clock::time_point to) {
    return duration<double, std::milli>(to - from).count();
}

// The line after "OK" when the boot loader never asked for the image.
QString noRequestLine(const QString& port) {
    return "The firmware was not written: the device did not ask for it. Check that it is switched on and "
           "connected to " +
           port + ", or tick \"Rescue mode\", push Update and then the Reset switch on the device.";
}

// The line after the bound on the wake-up, by the rescue box's state.
QString giveUpLine(bool rescue, const QString& port) {
    return "The firmware was not written: the device did not answer within about a minute. Check that it is "
           "switched on and connected to " +
           port +
           (rescue ? ", push Update again and then the Reset switch on the device."
                   : ", or tick \"Rescue mode\", push Update and then the Reset switch on the device.");
}

const QString ADVICE = QStringLiteral(
    "\rThere is problem with Device firmware upload. Please use \"Rescue mode\" check option, than push "
    "Update button and push Reset switch on device to optional rescue upload process.");

}  // namespace

class UploadTest : public AppTest {
protected:
    // Loads an image of the given size and presses Update with the pump on
    // the line; prepare runs just before the click.
    void upload(const sim::Script& script, int size, const std::function<void()>& prepare = {}) {
        pump = std::make_unique<sim::SimPump>(script);
        startProgram();
        Form1->SerialPort1.SetDeviceName(QString::fromStdString(pump->devicePath()));
        image = makeImage(size);
        if (size > 0) Form1->LoadImage(writeImage("fw.bin", image));
        recordLog();
        if (prepare) prepare();
        started = steady_clock::now();
        click(Form1->CornerButton2);
    }

    // Sends bytes from the pump and returns once the program's side holds them.
    void putOnLine(const std::string& bytes) {
        const int before = Form1->SerialPort1.InputCount();
        pump->send(bytes);
        waitUntilQueued(before + static_cast<int>(bytes.size()));
    }

    std::unique_ptr<sim::SimPump> pump;
    QByteArray image;
    steady_clock::time_point started;
};

TEST_F(UploadTest, noImageDoesNothing) {
    upload({}, 0);
    EXPECT_TRUE(pump->receivedBytes().empty());
    EXPECT_FALSE(Form1->SerialPort1.Active());
    EXPECT_EQ(logLines().size(), 4);  // the greeting stays
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(UploadTest, sendsEveryBlockOfTheFilledImageAndEndsWithEot) {
    upload({}, 129);
    ASSERT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(pump->receivedBytes(), concat({RESTART, {WAKE_UP}, expectedFrames(image)}));
    EXPECT_EQ(pump->badFrames(), 0);
    EXPECT_EQ(logLines(), QStringList({"Saving configuration...", "", "", "Firmware updated"}));
    EXPECT_EQ(Form1->TrackBar1->Value(), 0);
    EXPECT_EQ(Form1->TrackBar1->Maximum(), 129);
    EXPECT_TRUE(Form1->SerialPort1.Active());
    const QString port = QString::fromStdString(pump->devicePath());
    EXPECT_TRUE(logHistory.contains("Sending RESET request to communication port... " + port + "."));
    EXPECT_TRUE(logHistory.contains("Device resetted\nfirmware update in progress...\nUsed file - fw.bin\n"
                                    "Please wait.....OK"));
    EXPECT_TRUE(logHistory.contains("Device resetted\nfirmware update in progress...\nUsed file - fw.bin\n"
                                    "Please wait...\n\nWrite: 256 bytes"));
    // Update, Open file and the other buttons work again afterwards.
    EXPECT_TRUE(Form1->CornerButton2->isEnabled());
    EXPECT_TRUE(Form1->CornerButton1->isEnabled());
}

TEST_F(UploadTest, keepsTheFixedPauses) {
    // The pump times a byte when its reader gets to it, which on a busy
    // machine may be late by any amount: a pause between two of its times
    // shrinks when the first is late and grows when the second is. So each
    // pause is bounded below from a moment the log changed before its first
    // byte to the pump's time of its last, and above from the pump's time of
    // its first byte to a moment the log changed after its last; lateness
    // only loosens either. Pauses inside a block, where the log does not
    // change, are bounded above by the shortest over the blocks. The bounds
    // catch a pause several times too short or too long; the virtual-time
    // tests check each one's exact length.
    constexpr int blocks = 4;
    upload({}, (blocks - 1) * 128 + 5);
    ASSERT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    const auto events = pump->received();
    ASSERT_EQ(events.size(), RESTART.size() + 1 + blocks * 132 + 1);

    const auto at = [&](std::size_t i) { return events[i].time; };
    const auto frame = [](int k) { return RESTART.size() + 1 + static_cast<std::size_t>(k - 1) * 132; };  // its SOH
    // Each wait may end up to 1 ms early, on whole milliseconds of the tick counter.
    const auto atLeast = [](double ms, double nominal, int waits, const char* what) {
        EXPECT_GE(ms, nominal - waits) << what;
    };
    // Room for a loaded machine: twice the pause and 25 ms.
    const auto atMost = [](double ms, double nominal, const char* what) { EXPECT_LE(ms, 2 * nominal + 25) << what; };
    const auto shortest = [&](std::size_t from, std::size_t to, int lastBlock) {
        double least = 1e9;
        for (int k = 1; k <= lastBlock; ++k) least = std::min(least, since(at(frame(k) + from), at(frame(k) + to)));
        return least;
    };

    const auto request = loggedAt("Sending RESET request to communication port... " +
                                QString::fromStdString(pump->devicePath()));
    const auto announced = loggedAt("Please wait...");
    const auto requested = loggedAt("OK");
    atLeast(since(started, at(0)), 500 + 500, 2, "port cycle");
    atMost(since(started, request), 500 + 500, "port cycle");
    // 300 and 100 ms after the restart request, 10 ms after emptying the text.
    atLeast(since(request, at(5)), 300 + 100 + 10, 3, "restart request");
    atMost(since(at(4), announced), 300 + 100 + 10, "restart request");
    // The wake-up's wait and one request poll, then 10 ms before the frame.
    atLeast(since(announced, at(frame(1))), 100 + 100 + 10, 3, "wake-up");
    atMost(since(at(5), requested), 100 + 100, "wake-up");
    atLeast(since(requested, at(frame(1))), 10, 1, "before the first frame");
    // 10 ms after the block number and after its complement, and a quarter
    // millisecond before each data byte, counted in the first block from
    // the log's "OK" before its frame.
    atLeast(since(requested, at(frame(1) + 2)), 10 + 10, 2, "after the block number");
    atLeast(since(requested, at(frame(1) + 3)), 10 + 10 + 10 + 0.25, 3, "after the complement");
    atLeast(since(requested, at(frame(1) + 130)), 10 + 10 + 10 + 128 * 0.25, 3, "data bytes");
    atMost(shortest(1, 2, blocks), 10, "after the block number");
    atMost(shortest(2, 3, blocks), 10, "after the complement");
    // Each of these short sleeps may wake up to 0.75 ms late under load.
    EXPECT_LE(shortest(3, 130, blocks), 127 * (0.25 + 0.75) + 25) << "data bytes";
    // 120 ms after a checksum and one 10 ms poll, then the next frame or EOT.
    for (int k = 1; k <= blocks; ++k) {
        const auto next = k < blocks ? at(frame(k + 1)) : events.back().time;
        atLeast(since(loggedAt(QString("Write: %1 bytes").arg(k * 128)), next), 120 + 10, 2, "reply");
    }
    atMost(shortest(131, 132, blocks - 1), 120 + 10, "reply");
    // Logged right after EOT, and after the 3 s that follow it.
    const auto saving = loggedAt("Saving configuration...");
    const auto updated = loggedAt("Firmware updated");
    atMost(since(at(frame(blocks) + 131), saving), 120 + 10, "last reply");
    atLeast(since(saving, updated), 3000, 1, "after EOT");
    atMost(since(saving, updated), 3000, "after EOT");
}

struct FillCase {
    int size;
    int blocks;
    const char* countLine;
    friend void PrintTo(const FillCase& c, std::ostream* os) { *os << c.size << " bytes"; }
};

class UploadFillTest : public UploadTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(UploadFillTest, fillsTheLastBlock) {
    const FillCase c = GetParam();
    upload({}, c.size);
    ASSERT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    const auto blocks = pump->acceptedBlocks();
    ASSERT_EQ(static_cast<int>(blocks.size()), c.blocks);
    QByteArray sent;
    for (const auto& b : blocks) sent.append(reinterpret_cast<const char*>(b.data()), 128);
    EXPECT_EQ(sent.left(c.size), image);
    EXPECT_EQ(sent.mid(c.size), QByteArray(c.blocks * 128 - c.size, '\x1A'));
    EXPECT_TRUE(logHistory.contains("Device resetted\nfirmware update in progress...\nUsed file - fw.bin\n"
                                    "Please wait...\n\nWrite: " +
                                    QString(c.countLine)));
    EXPECT_TRUE(pump->eotSeen());
}

INSTANTIATE_TEST_SUITE_P(Sizes, UploadFillTest,
                         ::testing::Values(FillCase{11, 1, "128 bytes"}, FillCase{128, 2, "256 bytes"},
                                           FillCase{129, 2, "256 bytes"}));

TEST_F(UploadTest, blockNumbersWrapAfter255) {
    upload({}, 256 * 128);  // 257 blocks, the last one all fill
    ASSERT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    const Bytes wire = pump->receivedBytes();
    EXPECT_EQ(wire, concat({RESTART, {WAKE_UP}, expectedFrames(image)}));
    auto header = [&](int k) {
        const std::size_t at = RESTART.size() + 1 + static_cast<std::size_t>(k - 1) * 132;
        return Bytes(wire.begin() + at, wire.begin() + at + 3);
    };
    EXPECT_EQ(header(255), Bytes({0x01, 0xFF, 0x00}));
    EXPECT_EQ(header(256), Bytes({0x01, 0x00, 0xFF}));
    EXPECT_EQ(header(257), Bytes({0x01, 0x01, 0xFE}));
    EXPECT_EQ(pump->acceptedBlocks().size(), 257u);
}

struct FailureCase {
    const char* name;
    sim::Script script;
    int block;  // the refused one
    const char* line;
    int bar;  // the last byte index sent that lies within the bar's 0..size
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class UploadFailureTest : public UploadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UploadFailureTest, endsWithTheFailureLineAndARestartRequest) {
    const FailureCase c = GetParam();
    upload(c.script, 3 * 128 + 5);  // four blocks
    const auto returned = steady_clock::now();  // the click wrote the restart request last
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(logLines(), QStringList({c.line, ADVICE}));
    // The frames up to the refused one, then nothing but "#100\r": no EOT.
    const Bytes frames = expectedFrames(image);
    const Bytes expected = concat({RESTART, {WAKE_UP}, Bytes(frames.begin(), frames.begin() + c.block * 132), RESTART});
    EXPECT_TRUE(pump->waitFor([&] { return pump->receivedBytes().size() >= expected.size(); }, seconds(5)));
    EXPECT_EQ(pump->receivedBytes(), expected);
    // 120 ms, one to ten 10 ms polls, then 200 ms after the lines, bounded
    // as in keepsTheFixedPauses: from the log before the checksum to the
    // request's arrival, and from the checksum's arrival to the click's end.
    const auto events = pump->received();
    EXPECT_GE(since(loggedAt(QString("Write: %1 bytes").arg(c.block * 128)), events[events.size() - 5].time),
              120 + 10 + 200 - 3);
    EXPECT_LE(since(events[events.size() - 6].time, returned), 2 * (120 + 100 + 200) + 25);
    EXPECT_FALSE(pump->eotSeen());
    EXPECT_EQ(Form1->TrackBar1->Minimum(), 0);
    EXPECT_EQ(Form1->TrackBar1->Maximum(), image.size());
    EXPECT_EQ(Form1->TrackBar1->Value(), c.bar);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UploadFailureTest,
    ::testing::Values(
        FailureCase{"nak", [] { sim::Script s; s.nakAtBlock = 3; return s; }(), 3, "3 3 21 CRC ERROR", 383},
        FailureCase{"silent", [] { sim::Script s; s.silentAtBlock = 3; return s; }(), 3, "3 3 0 CRC ERROR", 383},
        FailureCase{"tooLate", [] { sim::Script s; s.lateAtBlock = 2; s.lateReplyMs = 600; return s; }(), 2,
                    "2 2 0 CRC ERROR", 255},
        // 0x80 reads as the euro sign, whose low byte is 172.
        FailureCase{"garbage", [] { sim::Script s; s.garbageAtBlock = 1; return s; }(), 1, "1 1 172 CRC ERROR",
                    127},
        // An ACK already queued when the checksum goes out is not its answer.
        // The bar stops at the first fill byte; the ones above it are ignored.
        FailureCase{"strayAckThenNakAtTheLastBlock",
                    [] { sim::Script s; s.strayAtBlock = s.nakAtBlock = 4; return s; }(), 4, "4 4 21 CRC ERROR",
                    3 * 128 + 5},
        FailureCase{"strayAckThenNakAtAMiddleBlock",
                    [] { sim::Script s; s.strayAtBlock = s.nakAtBlock = 2; return s; }(), 2, "2 2 21 CRC ERROR",
                    255},
        // The answer is the first byte that came, whatever follows it.
        FailureCase{"nakFollowedByAck",
                    [] {
                        sim::Script s;
                        s.nakAtBlock = s.trailingAtBlock = 3;
                        s.trailingByte = 0x06;
                        return s;
                    }(),
                    3, "3 3 21 CRC ERROR", 383}),
    [](const auto& info) { return std::string(info.param.name); });

struct GoodBlockCase {
    const char* name;
    sim::Script script;
    friend void PrintTo(const GoodBlockCase& c, std::ostream* os) { *os << c.name; }
};

class UploadGoodBlockTest : public UploadTest, public ::testing::WithParamInterface<GoodBlockCase> {};

TEST_P(UploadGoodBlockTest, nakBesideTheAckDoesNotRefuseTheBlock) {
    upload(GetParam().script, 3 * 128 + 5);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(logLines(), QStringList({"Saving configuration...", "", "", "Firmware updated"}));
    EXPECT_TRUE(pump->waitFor([&] { return pump->eotSeen(); }, seconds(5)));
    EXPECT_EQ(pump->receivedBytes(), concat({RESTART, {WAKE_UP}, expectedFrames(image)}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UploadGoodBlockTest,
    ::testing::Values(
        // Queued before the checksum went out: no answer to it.
        GoodBlockCase{"strayNakBeforeTheChecksum",
                      [] {
                          sim::Script s;
                          s.strayAtBlock = 2;
                          s.strayByte = 0x15;
                          return s;
                      }()},
        // The answer is the first byte that came.
        GoodBlockCase{"ackFollowedByNak",
                      [] {
                          sim::Script s;
                          s.trailingAtBlock = 2;
                          s.trailingByte = 0x15;
                          return s;
                      }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, lateReplyWithinThePollsCounts) {
    sim::Script script;
    script.lateAtBlock = 1;
    // 205 ms after the frame: one of the last polls reads it. The exact
    // bound, the tenth poll, is pinned in virtual time below.
    script.lateReplyMs = 205;
    upload(script, 200);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(pump->acceptedBlocks().size(), 2u);
    EXPECT_TRUE(pump->eotSeen());
}

struct RequestCase {
    const char* name;
    std::string beforeNak;  // what the boot loader answers the wake-up with
    bool nak;               // and NAK after it
    bool transfers;
    friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class UploadRequestByteTest : public UploadTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(UploadRequestByteTest, findsNakOnlyAsFirstOrSecondCharacter) {
    const RequestCase c = GetParam();
    sim::Script script;
    script.beforeNak = c.beforeNak;
    script.sendNak = c.nak;
    upload(script, 300);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(pump->eotSeen(), c.transfers);
    if (!c.transfers) {
        // Stopped at the gate: nothing after the wake-up byte, ten dots of
        // waiting, and a line that says the firmware was not written.
        EXPECT_EQ(pump->receivedBytes(), concat({RESTART, {WAKE_UP}}));
        EXPECT_EQ(logLines().mid(logLines().size() - 2),
                  QStringList({"Please wait..." + QString(11, '.') + "OK",
                               noRequestLine(QString::fromStdString(pump->devicePath()))}));
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, UploadRequestByteTest,
                         ::testing::Values(RequestCase{"first", "", true, true}, RequestCase{"second", "X", true, true},
                                           RequestCase{"third", "XY", true, false},
                                           RequestCase{"otherAnswer", "C", false, false},
                                           RequestCase{"garbage", "\xF8\x06\xE0", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, tinyImageStopsAtTheGate) {
    sim::Script noRequest;
    noRequest.beforeNak = "C";
    noRequest.sendNak = false;
    const struct {
        int size;
        sim::Script script;
        const char* line;
    } cases[] = {
        {1, {}, "The firmware was not written: the file is 1 byte, too small to be a firmware image."},
        {10, {}, "The firmware was not written: the file is 10 bytes, too small to be a firmware image."},
        // Asking for it would not make the file fit: the size is what to mend.
        {10, noRequest, "The firmware was not written: the file is 10 bytes, too small to be a firmware image."},
    };
    for (const auto& c : cases) {
        upload(c.script, c.size);
        EXPECT_EQ(pump->receivedBytes(), concat({RESTART, {WAKE_UP}})) << c.size;
        const QStringList log = logLines();
        ASSERT_GE(log.size(), 2);
        EXPECT_TRUE(log[log.size() - 2].endsWith("..OK")) << c.size;
        EXPECT_EQ(log.last(), c.line) << c.size;
        framework::Application->DestroyForms();
    }
}

TEST_F(UploadTest, earlierReplyInReceivedTextLeadsToFiveRequests) {
    upload({}, 20, [] { ReceivedText = QString(QChar(0x06)); });  // what the last upload left
    EXPECT_EQ(pump->receivedBytes(), concat({repeat(RESTART, 5), {WAKE_UP}, expectedFrames(image)}));
    const QString port = QString::fromStdString(pump->devicePath());
    EXPECT_TRUE(logHistory.contains("Sending RESET request to communication port... " + port + "....."));
}

TEST_F(UploadTest, bytesQueuedOnAnOpenPortNeverReachTheHandshake) {
    // No devices to choose from: Apply takes the typed path.
    const std::string noDevices = home.mkdir("dev");
    rtl::SetDeviceFolderSource([noDevices] { return QString::fromStdString(noDevices) + "/"; });
    upload({}, 300, [&] {
        Form1->ComboEdit1->SetText(QString::fromStdString(pump->devicePath()));
        {
            VirtualTime time;  // Apply's second passes at once
            click(Form1->CornerButton3);
        }
        ASSERT_TRUE(Form1->SerialPort1.Active());
        // Read in front of "Resetting...", it would hide the answer from
        // every restart request.
        putOnLine("X");
    });
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(pump->receivedBytes(), concat({RESTART, {WAKE_UP}, expectedFrames(image)}));
}

TEST_F(UploadTest, rescueModeSkipsTheRestartRequest) {
    sim::Script script;
    script.bootLoaderRunning = true;
    pump = std::make_unique<sim::SimPump>(script);
    startProgram();
    Form1->CheckBox1->setChecked(true);
    Form1->SerialPort1.SetDeviceName(QString::fromStdString(pump->devicePath()));
    image = makeImage(140);
    Form1->LoadImage(writeImage("fw.bin", image));
    recordLog();
    click(Form1->CornerButton2);
    EXPECT_EQ(pump->receivedBytes(), concat({{WAKE_UP}, expectedFrames(image)}));
    for (const QString& text : logHistory) EXPECT_FALSE(text.contains("Sending RESET"));
}

TEST_F(UploadTest, rescueModeTickedDuringTheWaitOpensTheGate) {
    sim::Script script;
    script.beforeNak = "XY";  // the request byte is never found
    pump = std::make_unique<sim::SimPump>(script);
    startProgram();
    Form1->SerialPort1.SetDeviceName(QString::fromStdString(pump->devicePath()));
    image = makeImage(140);
    Form1->LoadImage(writeImage("fw.bin", image));
    // Tick the box as soon as the wake-up byte is on the line.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const Bytes wire = pump->receivedBytes();
        if (std::find(wire.begin(), wire.end(), WAKE_UP) != wire.end()) Form1->CheckBox1->setChecked(true);
    });
    ticker.start(5);
    click(Form1->CornerButton2);
    EXPECT_EQ(pump->receivedBytes(), concat({RESTART, {WAKE_UP}, expectedFrames(image)}));
}

TEST_F(UploadTest, silentPumpEndsTheWakeUpWithAMessage) {
    sim::Script script;
    script.answerReset = false;
    script.answerWakeUp = false;
    upload(script, 300);
    const Bytes wire = pump->receivedBytes();
    EXPECT_EQ(wire, concat({repeat(RESTART, 5), Bytes(600, WAKE_UP)}));
    ASSERT_FALSE(logLines().isEmpty());
    EXPECT_EQ(logLines().last(), giveUpLine(false, QString::fromStdString(pump->devicePath())));
    EXPECT_TRUE(Form1->CornerButton2->isEnabled());
}

TEST_F(UploadTest, missingDeviceShowsTheSystemErrorAndKeepsTheLog) {
    startProgram();
    Form1->SerialPort1.SetDeviceName(home.file("no-such-device").c_str());
    Form1->LoadImage(writeImage("fw.bin", makeImage(300)));
    const QStringList before = logLines();
    click(Form1->CornerButton2);
    EXPECT_EQ(errors, QStringList({"No such file or directory."}));
    EXPECT_EQ(logLines(), before);
    EXPECT_EQ(Form1->FileBuffer[300], 0) << "the fill is written only after the port opened";
    EXPECT_TRUE(Form1->CornerButton2->isEnabled());
}

TEST_F(UploadTest, vanishingDeviceEndsTheUploadWithAnErrorBox) {
    sim::Script script;
    script.vanishAtBlock = 2;
    upload(script, 600);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_FALSE(pump->eotSeen());
    EXPECT_EQ(pump->acceptedBlocks().size(), 1u);
    for (auto* b : {Form1->CornerButton1, Form1->CornerButton2, Form1->CornerButton3}) EXPECT_TRUE(b->isEnabled());
    // The program goes on: the next try reports the missing device. (The
    // vanished terminal's name may already belong to another test's pump.)
    Form1->SerialPort1.SetActive(false);
    Form1->SerialPort1.SetDeviceName(QString::fromStdString(home.file("gone")));
    click(Form1->CornerButton2);
    EXPECT_EQ(errors.size(), 2);
}

TEST_F(UploadTest, buttonsRefuseClicksWhileUploading) {
    pump = std::make_unique<sim::SimPump>();
    startProgram();
    Form1->SerialPort1.SetDeviceName(QString::fromStdString(pump->devicePath()));
    Form1->LoadImage(writeImage("fw.bin", makeImage(300)));
    std::vector<bool> enabledDuring;
    QTimer::singleShot(700, Form1, [&] {
        for (QWidget* b : std::initializer_list<QWidget*>{Form1->CornerButton1, Form1->CornerButton2,
                                                           Form1->CornerButton3, Form1->Button1, Form1->Button2,
                                                           Form1->Button3, Form1->Button4, Form1->CornerButton4})
            enabledDuring.push_back(b->isEnabled());
    });
    click(Form1->CornerButton2);
    EXPECT_EQ(enabledDuring, std::vector<bool>({false, false, false, false, false, false, false, true}));
    EXPECT_TRUE(pump->eotSeen());
}

TEST_F(UploadTest, closeDuringAWaitStopsTheUpload) {
    pump = std::make_unique<sim::SimPump>();
    startProgram();
    Form1->SerialPort1.SetDeviceName(QString::fromStdString(pump->devicePath()));
    Form1->LoadImage(writeImage("fw.bin", makeImage(1000)));
    std::size_t bytesAtClose = 0;
    QString logAtClose;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (pump->acceptedBlocks().size() >= 2 && bytesAtClose == 0) {
            bytesAtClose = pump->receivedBytes().size();
            logAtClose = Form1->Memo1->Text();
            click(Form1->CornerButton4);
        }
    });
    watcher.start(2);
    click(Form1->CornerButton2);
    watcher.stop();
    ASSERT_GT(bytesAtClose, 0u);
    EXPECT_TRUE(framework::Application->Terminated());
    pump->waitFor([] { return false; }, milliseconds(400));
    EXPECT_EQ(pump->receivedBytes().size(), bytesAtClose);
    EXPECT_EQ(Form1->Memo1->Text(), logAtClose);
    EXPECT_FALSE(pump->eotSeen());
}

// The upload with the program's waits in virtual time, against a pump that
// answers nothing by itself: each answer is put on the line at a chosen
// virtual moment, and the program can read it from that moment on. This
// places an answer between two polls exactly, which real time on a busy
// machine cannot.
namespace {

// Moments the answers are timed from: the wake-up byte, and a block's
// checksum.
enum Mark { WAKE_UP_SENT, CHECKSUM_SENT };
struct Answer {
    Mark after;
    std::uint32_t ms;
    std::string bytes;
    int block = 1;  // whose checksum, for CHECKSUM_SENT
};
const std::string ACK(1, '\x06'), NAK(1, '\x15');

}  // namespace

class UploadInVirtualTimeTest : public UploadTest {
protected:
    void uploadAnswering(std::vector<Answer> answers, int size, bool rescue = false) {
        std::optional<std::uint32_t> wakeUpSent;
        std::map<int, std::uint32_t> checksumSent;  // by block
        const QRegularExpression count("Write: (\\d+) bytes$");
        time.onSleep = [&](std::uint64_t ns) { pausesNs.push_back(ns); };
        time.onWait = [&](std::uint32_t from, std::uint32_t to) {
            pausesNs.push_back(std::uint64_t{to - from} * 1000000);
            // No virtual time passes between a write and the wait after it,
            // so each mark is the start of the first wait that the log shows
            // it in.
            const QString log = Form1->Memo1->Text();
            if (!wakeUpSent && log.endsWith("Please wait...")) wakeUpSent = from;
            if (const auto written = count.match(log); written.hasMatch())
                checksumSent.try_emplace(written.captured(1).toInt() / 128, from);
            for (const Answer& a : answers) {
                std::optional<std::uint32_t> mark = wakeUpSent;
                if (a.after == CHECKSUM_SENT) {
                    const auto it = checksumSent.find(a.block);
                    mark = it == checksumSent.end() ? std::nullopt : std::optional(it->second);
                }
                if (mark && *mark + a.ms > from && *mark + a.ms <= to) putOnLine(a.bytes);
            }
        };
        sim::Script quiet;
        quiet.answerReset = false;  // stays in its firmware, which ignores all but commands
        upload(quiet, size, [&] { Form1->CheckBox1->setChecked(rescue); });
        time.onWait = {};
        time.onSleep = {};
    }

    VirtualTime time;
    std::vector<std::uint64_t> pausesNs;  // each wait's and each short sleep's length, in order
};

// The pauses that lie between two of the program's own reads, which the
// pump cannot tell apart on the wire, exactly: one wait per pause, and a
// short sleep before each data byte.
TEST_F(UploadInVirtualTimeTest, waitsThePrescribedPausesInOrder) {
    uploadAnswering({{WAKE_UP_SENT, 50, NAK}, {CHECKSUM_SENT, 125, ACK}}, 100);
    ASSERT_EQ(logLines().last(), "Firmware updated");
    std::vector<std::uint64_t> expected;
    const auto ms = [&](std::initializer_list<std::uint64_t> waits) {
        for (const std::uint64_t w : waits) expected.push_back(w * 1000000);
    };
    ms({500, 500});                                // port cycle
    for (int i = 0; i < 5; ++i) ms({300, 100});    // unanswered restart requests
    ms({10,                                        // after emptying the text
        100, 100,                                  // wake-up, answered; request poll, NAK found
        10,                                        // before the first SOH
        10, 10});                                  // after the block number and its complement
    expected.insert(expected.end(), 128, 250000);  // a quarter millisecond before each data byte
    ms({120, 10,                                   // after the checksum; first reply poll
        3000});                                    // after EOT
    EXPECT_EQ(pausesNs, expected);
}

struct PollBoundCase {
    const char* name;
    std::vector<Answer> answers;
    QStringList log;  // "<port>" stands for the device
    friend void PrintTo(const PollBoundCase& c, std::ostream* os) { *os << c.name; }
};

class UploadPollBoundTest : public UploadInVirtualTimeTest, public ::testing::WithParamInterface<PollBoundCase> {};

// The request-byte polls read at 100, 200, ..., 1000 ms after the wake-up
// byte; the reply polls at 130, 140, ..., 220 ms after the checksum.
TEST_P(UploadPollBoundTest, countsWhatTheTenthPollReadsAndNothingLater) {
    const PollBoundCase c = GetParam();
    uploadAnswering(c.answers, 100);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    QStringList expected = c.log;
    expected.replaceInStrings("<port>", QString::fromStdString(pump->devicePath()));
    EXPECT_EQ(logLines(), expected);
}

namespace {
const QStringList UPDATED = {"Saving configuration...", "", "", "Firmware updated"};
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Polls, UploadPollBoundTest,
    ::testing::Values(
        // "X" ends the wake-up and is dropped at the first poll.
        PollBoundCase{"requestAtTheTenthPoll",
                      {{WAKE_UP_SENT, 50, "X"}, {WAKE_UP_SENT, 950, NAK}, {CHECKSUM_SENT, 125, ACK}},
                      UPDATED},
        // Dropped poll by poll, the noise does not push the request back.
        PollBoundCase{"noiseInTwoPollsThenRequest",
                      {{WAKE_UP_SENT, 50, "X"},
                       {WAKE_UP_SENT, 150, "Y"},
                       {WAKE_UP_SENT, 250, NAK},
                       {CHECKSUM_SENT, 125, ACK}},
                      UPDATED},
        PollBoundCase{"requestOnePollLater",
                      {{WAKE_UP_SENT, 50, "X"}, {WAKE_UP_SENT, 1050, NAK}},
                      {"Device resetted", "firmware update in progress...", "Used file - fw.bin",
                       "Please wait..." + QString(11, '.') + "OK", noRequestLine("<port>")}},
        PollBoundCase{"replyAtTheTenthPoll", {{WAKE_UP_SENT, 50, NAK}, {CHECKSUM_SENT, 215, ACK}}, UPDATED},
        PollBoundCase{"replyOnePollLater",
                      {{WAKE_UP_SENT, 50, NAK}, {CHECKSUM_SENT, 225, ACK}},
                      {"1 1 0 CRC ERROR", ADVICE}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadInVirtualTimeTest, refusedBlockAfterTheWrapIsNamedByItsNumberAndIndex) {
    std::vector<Answer> answers = {{WAKE_UP_SENT, 50, NAK}};
    for (int k = 1; k <= 255; ++k) answers.push_back({CHECKSUM_SENT, 125, ACK, k});
    answers.push_back({CHECKSUM_SENT, 125, NAK, 256});
    uploadAnswering(answers, 255 * 128 + 1);  // 256 blocks
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(logLines(), QStringList({"0 256 21 CRC ERROR", ADVICE}));
}

class UploadGiveUpTest : public UploadInVirtualTimeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UploadGiveUpTest, tellsWhatToTryByTheRescueBox) {
    const bool rescue = GetParam();
    uploadAnswering({}, 300, rescue);
    const Bytes expected = concat({rescue ? Bytes() : repeat(RESTART, 5), Bytes(600, WAKE_UP)});
    EXPECT_TRUE(pump->waitFor([&] { return pump->receivedBytes().size() >= expected.size(); }, seconds(5)));
    EXPECT_EQ(pump->receivedBytes(), expected);
    EXPECT_EQ(logLines().last(), giveUpLine(rescue, QString::fromStdString(pump->devicePath())));
}

INSTANTIATE_TEST_SUITE_P(RescueBox, UploadGiveUpTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ticked" : "unticked"; });
