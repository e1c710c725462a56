// Loading a firmware image through "Open file..." and its dialog.
#include "AppFixture.h"

#include "pump/SimPump.h"
#include "support/HangGuard.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QTest>
#include <QTimer>

#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString LOADED = QStringLiteral("Firmware file loaded.");
const QString HINT = QStringLiteral("Now push Update button to write Firmware into Zelvaro Doser memory.");

QStringList loadedLog(int size) {
    // The three lines a successful load leaves in the log, with the size in bytes.
    return {LOADED, QStringLiteral("Program size: %1 bytes.").arg(size), HINT};
}

// A file whose size promises more than a read delivers: the kernel's
// attribute files claim a page and hold a few bytes. "" when there is none.
std::string shortReadFile() {
    const std::string path = "/sys/devices/system/cpu/possible";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only a file whose read returned fewer bytes than stat reports is returned.
    return static_cast<off_t>(content.size()) < st.st_size ? path : std::string();
}

}  // namespace

class LoadTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        startProgram();
        framework::SetOpenDialogSource([this](const framework::TOpenDialog&) { return answer; });
    }

    // Chooses the path in the dialog (nothing: Cancel) and clicks "Open file...".
    void openFile(std::optional<QString> path) {
        answer = std::move(path);
        // CornerButton1 is the main window's "Open file..." button.
        click(Form1->CornerButton1);
    }

    // Loads an image and leaves Update disabled, so that a load that
    // should change nothing shows if it enabled the button.
    QByteArray loadEarlier() {
        const QByteArray image = makeImage(300);
        earlier = writeImage("fw.bin", image);
        openFile(earlier);
        Form1->CornerButton2->SetEnabled(false);
        return image;
    }

    void expectEarlierImageKept(const QByteArray& image) {
        EXPECT_EQ(Form1->AFileName, earlier);
        EXPECT_EQ(Form1->FileSize, image.size());
        EXPECT_TRUE(bufferStartsWith(image));
        // Byte 300 lies just past the earlier image, where the refused file's bytes would be the
        // first to land.
        EXPECT_EQ(Form1->FileBuffer[image.size()], 0) << "nothing of the refused file reached the buffer";
        EXPECT_EQ(logLines(), loadedLog(image.size()));
        EXPECT_FALSE(Form1->CornerButton2->isEnabled());
    }

    bool bufferStartsWith(const QByteArray& bytes) const {
        return std::equal(bytes.begin(), bytes.end(), Form1->FileBuffer.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    }

    std::optional<QString> answer;
    QString earlier;
};

// Cancel in the dialog that tests stand in for, and in the real one.
class LoadCancelTest : public LoadTest, public ::testing::WithParamInterface<bool> {
protected:
    // Clicks "Open file..." and then the real dialog's Cancel button.
    void cancelTheRealDialog() {
        // With no source set, the program shows the real file dialog.
        framework::SetOpenDialogSource({});
        testsupport::HangGuard guard(60);
        bool cancelled = false;
        QTimer poll;
        // The dialog runs modally inside the click below, so this timer fires from the dialog's
        // own event loop; it stops before clicking Cancel so it acts once.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible()) return;
            poll.stop();
            filters = dialog->nameFilters();
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            // On failure this returns from the lambda only; cancelled stays false and the check
            // after the click reports it.
            ASSERT_NE(buttons, nullptr);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
            cancelled = true;
        });
        poll.start(10);
        // Returns only after the dialog has closed.
        click(Form1->CornerButton1);
        EXPECT_TRUE(cancelled);
    }

    QStringList filters;  // those the real dialog offered
};

TEST_P(LoadCancelTest, changesNothing) {
    const QByteArray image = makeImage(300);
    openFile(writeImage("a.bin", image));
    Form1->CornerButton2->SetEnabled(false);
    const QStringList log = logLines();
    if (GetParam()) {
        cancelTheRealDialog();
        EXPECT_EQ(filters, QStringList({"Binary files *.bin (*.bin)", "All files (*)"}));
    } else {
        openFile(std::nullopt);
    }
    // Log, Update's state, the image and the name must all be as the first load left them.
    EXPECT_EQ(logLines(), log);
    EXPECT_FALSE(Form1->CornerButton2->isEnabled());
    EXPECT_EQ(Form1->FileSize, 300);
    EXPECT_TRUE(bufferStartsWith(image));
    EXPECT_TRUE(Form1->AFileName.endsWith("/a.bin"));
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Dialogs, LoadCancelTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "real" : "standIn"); });

class LoadSizeTest : public LoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(LoadSizeTest, readsTheWholeFileAndReportsItsSize) {
    const int size = GetParam();
    const QByteArray image = makeImage(size);
    const QString path = writeImage("fw.bin", image);
    // Update is disabled first so that its state afterwards shows the load enabled it.
    Form1->CornerButton2->SetEnabled(false);
    openFile(path);
    ASSERT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(Form1->FileSize, size);
    EXPECT_EQ(Form1->AFileName, path);
    EXPECT_TRUE(bufferStartsWith(image));
    EXPECT_EQ(logLines(), loadedLog(size));
    EXPECT_TRUE(Form1->CornerButton2->isEnabled());
}

// Empty, one block, the largest image.
INSTANTIATE_TEST_SUITE_P(Sizes, LoadSizeTest, ::testing::Values(0, 128, 255999));

TEST_F(LoadTest, refusesAFileTooLargeAndKeepsTheImage) {
    const QByteArray image = makeImage(1000);
    const QString earlier = writeImage("small.bin", image);
    openFile(earlier);
    // 256000 bytes is one past 255999, the largest size these tests load; the error must name both
    // the size and the path.
    const QString large = writeImage("large.bin", QByteArray(256000, '\x55'));
    openFile(large);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("256000")) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(large));
    EXPECT_EQ(Form1->FileSize, 1000);
    EXPECT_EQ(Form1->AFileName, earlier);
    EXPECT_TRUE(bufferStartsWith(image));
    EXPECT_EQ(Form1->FileBuffer[1000], 0) << "nothing of the large file reached the buffer";
    EXPECT_EQ(logLines(), loadedLog(1000));
}

TEST_F(LoadTest, smallerFileAfterALargerOneLeavesTheTailAlone) {
    const QByteArray large = makeImage(500);
    openFile(writeImage("large.bin", large));
    const QByteArray small(100, '\x33');
    // Only FileSize marks the new end: bytes 100 to 499 must still hold the larger image.
    openFile(writeImage("small.bin", small));
    EXPECT_EQ(Form1->FileSize, 100);
    EXPECT_TRUE(bufferStartsWith(small));
    EXPECT_TRUE(std::equal(large.begin() + 100, large.end(), Form1->FileBuffer.begin() + 100,
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    EXPECT_EQ(logLines(), loadedLog(100));
}

TEST_F(LoadTest, fileRemovedBeforeOpeningKeepsTheImage) {
    const QByteArray image = loadEarlier();
    const QString gone = QString::fromStdString(home.file("gone.bin"));
    // The path is named but never written, so opening it fails.
    openFile(gone);
    EXPECT_EQ(errors, QStringList({"Cannot open file \"" + gone + "\". No such file or directory."}));
    expectEarlierImageKept(image);
}

// What has no size to read up to: opening it must not wait, and it is
// refused like a file that cannot be opened.
struct NotAFileCase {
    const char* name;
    std::function<std::string(const testsupport::TempDir&)> make;  // "" when the system cannot make one
    const char* why;
    friend void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }
};

class LoadNotAFileTest : public LoadTest, public ::testing::WithParamInterface<NotAFileCase> {};

TEST_P(LoadNotAFileTest, isRefusedAtOnceAndKeepsTheImage) {
    const QByteArray image = loadEarlier();
    const std::string made = GetParam().make(home);
    // A kind the system cannot create here is skipped, not failed.
    if (made.empty()) GTEST_SKIP() << "cannot make one here";
    const QString path = QString::fromStdString(made);
    {
        // Scoped to the open alone, which must return without waiting on the path.
        testsupport::HangGuard guard(10);
        openFile(path);
    }
    // The reason after the path comes from the case, e.g. "It is a named pipe".
    EXPECT_EQ(errors, QStringList({"Cannot open file \"" + path + "\". " + GetParam().why + "."}));
    expectEarlierImageKept(image);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LoadNotAFileTest,
    ::testing::Values(
        // Without a writer a blocking open would wait for one for ever.
        NotAFileCase{"namedPipe",
                     [](const auto& dir) {
                         const std::string path = dir.file("pipe.bin");
                         // Fails if the name exists or named pipes are unsupported; the empty path
                         // then skips the case.
                         return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
                     },
                     "It is a named pipe"},
        NotAFileCase{"socket", [](const auto& dir) { return testsupport::socketAt(dir.file("fw.sock")); }, "It is a socket"},
        NotAFileCase{"folder", [](const auto& dir) { return dir.mkdir("fw.bin.d"); }, "It is a folder"},
        // Reads for ever and has no end to seek to.
        NotAFileCase{"endlessDevice", [](const auto&) { return std::string("/dev/zero"); },
                     "It is a device without a size"}),
    [](const auto& info) { return std::string(info.param.name); });

// After a refused file the next upload names the file whose bytes it sends.
struct RefusedCase {
    const char* name;
    std::function<std::string(const testsupport::TempDir&)> path;  // "" when the system has none
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class LoadRefusedThenUploadTest : public LoadTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LoadRefusedThenUploadTest, usedFileNamesTheEarlierImage) {
    const QByteArray image = loadEarlier();
    const QString refused = QString::fromStdString(GetParam().path(home));
    // shortReadFile gives an empty path when no suitable kernel file exists.
    if (refused.isEmpty()) GTEST_SKIP() << "no such file on this system";
    openFile(refused);
    ASSERT_EQ(errors.size(), 1);

    // A simulated pump supplies the device path the serial port opens for the upload.
    sim::SimPump pump;
    Form1->SerialPort1.SetDeviceName(QString::fromStdString(pump.devicePath()));
    Form1->CornerButton2->SetEnabled(true);  // as the earlier load left it
    recordLog();
    click(Form1->CornerButton2);
    // Still only the refusal's error: the upload itself must raise none.
    ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();

    QStringList named;
    // Each snapshot holds the whole log, so lines repeat; collecting distinct lines shows which
    // files were ever named.
    for (const QString& text : logHistory)
        for (const QString& line : text.split('\n'))
            if (line.startsWith("Used file - ") && !named.contains(line)) named << line;
    // fw.bin is the earlier image; the refused file's name must never appear.
    EXPECT_EQ(named, QStringList({"Used file - fw.bin"}));
    QByteArray sent;
    // Every accepted block gives 128 bytes; only the image's length is compared, since the tail of
    // the last block is fill.
    for (const auto& block : pump.acceptedBlocks()) sent.append(reinterpret_cast<const char*>(block.data()), 128);
    EXPECT_EQ(sent.left(image.size()), image);
    EXPECT_TRUE(pump.eotSeen());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LoadRefusedThenUploadTest,
    ::testing::Values(RefusedCase{"openFailure", [](const auto& dir) { return dir.file("secret.bin"); }},
                      RefusedCase{"tooLarge", [](const auto& dir) { return dir.write("large.bin", std::string(256000, 'L')); }},
                      RefusedCase{"shortRead", [](const auto&) { return shortReadFile(); }}),
    [](const auto& info) { return std::string(info.param.name); });
