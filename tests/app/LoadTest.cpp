// Loading a firmware image through "Open file..." and its dialog.
#include "AppFixture.h"

#include <QTest>

#include <sys/stat.h>

namespace {

const QString LOADED = QStringLiteral("Firmware file loaded.");
const QString HINT = QStringLiteral("Now push Update button to write Firmware into Zelvaro Doser memory.");

QStringList loadedLog(int size) {
    return {LOADED, QStringLiteral("Program size: %1 bytes.").arg(size), HINT};
}

}  // namespace

class LoadTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        startProgram();
        framework::TOpenDialog::SetAnswerer([this](const framework::TOpenDialog&) { return answer; });
    }

    // Chooses the path in the dialog (nothing: Cancel) and clicks "Open file...".
    void openFile(std::optional<QString> path) {
        answer = std::move(path);
        click(Form1->CornerButton1);
    }

    bool bufferStartsWith(const QByteArray& bytes) const {
        return std::equal(bytes.begin(), bytes.end(), Form1->FileBuffer.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    }

    std::optional<QString> answer;
};

TEST_F(LoadTest, cancelChangesNothing) {
    const QByteArray image = makeImage(300);
    openFile(writeImage("a.bin", image));
    Form1->CornerButton2->SetEnabled(false);
    const QStringList log = logLines();
    openFile(std::nullopt);
    EXPECT_EQ(logLines(), log);
    EXPECT_FALSE(Form1->CornerButton2->isEnabled());
    EXPECT_EQ(Form1->FileSize, 300);
    EXPECT_TRUE(Form1->AFileName.endsWith("/a.bin"));
    EXPECT_TRUE(errors.isEmpty());
}

class LoadSizeTest : public LoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(LoadSizeTest, readsTheWholeFileAndReportsItsSize) {
    const int size = GetParam();
    const QByteArray image = makeImage(size);
    const QString path = writeImage("fw.bin", image);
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
    openFile(writeImage("small.bin", small));
    EXPECT_EQ(Form1->FileSize, 100);
    EXPECT_TRUE(bufferStartsWith(small));
    EXPECT_TRUE(std::equal(large.begin() + 100, large.end(), Form1->FileBuffer.begin() + 100,
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    EXPECT_EQ(logLines(), loadedLog(100));
}

TEST_F(LoadTest, fileRemovedBeforeOpeningKeepsTheImage) {
    const QByteArray image = makeImage(700);
    openFile(writeImage("fw.bin", image));
    Form1->CornerButton2->SetEnabled(false);
    const QString gone = QString::fromStdString(home.file("gone.bin"));
    openFile(gone);
    EXPECT_EQ(errors, QStringList({"Cannot open file \"" + gone + "\". No such file or directory."}));
    EXPECT_EQ(Form1->AFileName, gone);
    EXPECT_EQ(Form1->FileSize, 700);
    EXPECT_TRUE(bufferStartsWith(image));
    EXPECT_EQ(logLines(), loadedLog(700));
    EXPECT_FALSE(Form1->CornerButton2->isEnabled());
}

TEST_F(LoadTest, unreadableFileIsNotTakenForAnImage) {
    // A folder opens for reading and then fails every read; depending on
    // the file system it also claims a size of zero or of everything.
    const std::string folder = home.mkdir("looks-like-a-file");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    if (st.st_size == 0) GTEST_SKIP() << "this file system gives folders no size";
    const QByteArray image = makeImage(300);
    const QString earlier = writeImage("fw.bin", image);
    openFile(earlier);
    openFile(QString::fromStdString(folder));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QString::fromStdString(folder))) << errors[0].toStdString();
    EXPECT_EQ(Form1->FileSize, 300);
    EXPECT_EQ(Form1->AFileName, earlier);
    EXPECT_TRUE(bufferStartsWith(image));
    EXPECT_EQ(logLines(), loadedLog(300));
}
