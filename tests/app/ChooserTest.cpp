// The file chooser window: its list, Open, Cancel and closing it.
#include "AppFixture.h"

#include "rtl/IOUtils.h"

#include <QListWidget>
#include <QTest>

#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

namespace {

// The regular files of a folder in the order the system lists them, which
// the chooser keeps.
QStringList filesAsListed(const std::string& folder) {
    QStringList names;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << "cannot list " << folder;
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        struct stat st;
        // Adds a slash only when the folder lacks one, so "/" gives "/name".
        const std::string path = (folder.ends_with('/') ? folder : folder + "/") + e->d_name;
        // stat follows links, so a link to a regular file counts; an entry whose stat fails is
        // left out.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names << QString::fromLocal8Bit(e->d_name);
    }
    ::closedir(d);
    return names;
}

}  // namespace

class ChooserTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        publicFolder = home.mkdir("Public");
        // The source reads publicFolder at each listing, so a test that changes it after SetUp
        // redirects the next Show.
        rtl::SetPublicFolderSource([this] { return QString::fromStdString(publicFolder); });
        startProgram();
    }

    QStringList listed() const {
        QStringList names;
        for (int i = 0; i < Form2->ListBox1->Items().Count(); ++i) names << Form2->ListBox1->Items()[i];
        return names;
    }

    // Selects an entry with a click, as the user does.
    void choose(const QString& name) {
        const auto found = Form2->ListBox1->findItems(name, Qt::MatchExactly);
        // A fatal assertion here returns from choose only, so the caller goes on and its next
        // checks then fail.
        ASSERT_EQ(found.size(), 1) << name.toStdString();
        QListWidget* list = Form2->ListBox1;
        // Item rectangles are in viewport coordinates, so the click goes to the viewport at the
        // item's centre.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(found[0]).center());
    }

    std::string publicFolder;
};

TEST_F(ChooserTest, listsTheBinFilesOfThePublicFolder) {
    // Written out of alphabetical order: the list follows neither the
    // writing nor the alphabet, but the folder listing.
    home.write("Public/c.bin", "c");
    home.write("Public/B.BIN", "b");
    home.write("Public/a.bin", "a");
    home.write("Public/d.Bin", "d");
    home.write("Public/c.txt", "t");
    // A folder named like a bin file and a bin file one level down must both stay out of the list.
    home.mkdir("Public/e.bin");
    home.write("Public/sub/f.bin", "f");
    Form2->Show();
    QStringList asListed = filesAsListed(publicFolder);
    // c.txt is the only other regular file; the folder and the subfolder are already left out by
    // filesAsListed.
    asListed.removeAll("c.txt");
    EXPECT_EQ(listed(), asListed) << "in the folder listing's order";
    QStringList names = listed();
    names.sort();
    // Sorting is case-sensitive, so uppercase names come first; the extension match itself ignores
    // case.
    EXPECT_EQ(names, QStringList({"B.BIN", "a.bin", "c.bin", "d.Bin"}));
}

TEST_F(ChooserTest, everyShowingListsTheFolderAnew) {
    home.write("Public/old.bin", "1");
    Form2->Show();
    choose("old.bin");
    Form2->Hide();
    // The old file goes away while the window is hidden, and the chosen entry must not survive the
    // new listing.
    std::remove(home.file("Public/old.bin").c_str());
    home.write("Public/new.bin", "2");
    Form2->Show();
    EXPECT_EQ(listed(), QStringList({"new.bin"}));
    EXPECT_EQ(Form2->ListBox1->ItemIndex(), -1);
}

TEST_F(ChooserTest, openLoadsTheChosenFileIntoTheMainWindow) {
    const QByteArray image = makeImage(200000);
    home.write("Public/fw.bin", std::string_view(image.constData(), image.size()));
    // Disabled beforehand so that the isEnabled check shows the load enabled Update.
    Form1->CornerButton2->SetEnabled(false);
    Form2->Show();
    choose("fw.bin");
    click(Form2->CornerButton2);
    ASSERT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(Form1->AFileName, QString::fromStdString(publicFolder) + "/fw.bin");
    EXPECT_EQ(Form1->FileSize, 200000);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Form1->FileBuffer.begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    EXPECT_EQ(logLines(), QStringList({"Firmware file loaded.", "Program size: 200000 bytes.",
                                       "Now push Update button to write Firmware into Zelvaro Doser memory."}));
    EXPECT_TRUE(Form1->CornerButton2->isEnabled());
    EXPECT_FALSE(Form2->isVisible());
}

TEST_F(ChooserTest, doubleClickOpensLikeTheOpenButton) {
    home.write("Public/fw.bin", std::string(300, 'x'));
    Form2->Show();
    QListWidget* list = Form2->ListBox1;
    const QPoint at = list->visualItemRect(list->item(0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    // The first click selects the entry; the double click at the same spot opens it.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(Form1->FileSize, 300);
    EXPECT_EQ(Form1->AFileName, QString::fromStdString(publicFolder) + "/fw.bin");
    EXPECT_FALSE(Form2->isVisible());
}

TEST_F(ChooserTest, openWithoutAChoiceDoesNothing) {
    home.write("Public/fw.bin", "x");
    Form2->Show();
    // Nothing is chosen, so Open must change neither window, log nor image.
    const QStringList log = logLines();
    click(Form2->CornerButton2);
    EXPECT_TRUE(Form2->isVisible());
    EXPECT_EQ(Form1->FileSize, 0);
    EXPECT_TRUE(Form1->AFileName.isEmpty());
    EXPECT_EQ(logLines(), log);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ChooserTest, cancelForgetsTheNameButKeepsTheImage) {
    const QByteArray image = makeImage(500);
    Form1->LoadImage(writeImage("fw.bin", image));
    Form2->Show();
    // Cancel clears the name only: size and bytes of the loaded image stay.
    click(Form2->CornerButton1);
    EXPECT_TRUE(Form1->AFileName.isEmpty());
    EXPECT_EQ(Form1->FileSize, 500);
    EXPECT_EQ(Form1->FileBuffer[499], static_cast<std::uint8_t>(image[499]));
    EXPECT_TRUE(Form1->CornerButton2->isEnabled());
    EXPECT_FALSE(Form2->isVisible());
}

TEST_F(ChooserTest, titleBarCloseOnlyHides) {
    Form1->LoadImage(writeImage("fw.bin", makeImage(40)));
    const QString name = Form1->AFileName;
    Form2->Show();
    // close() goes through the same close event as the title bar's button.
    Form2->close();
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_EQ(Form1->AFileName, name);
    EXPECT_FALSE(framework::Application->Terminated());
}

TEST_F(ChooserTest, fileGoneBeforeOpenKeepsTheImageAndTheWindow) {
    home.write("Public/fw.bin", "x");
    Form2->Show();
    choose("fw.bin");
    // Removed between the choice and Open, so the list still shows it.
    std::remove(home.file("Public/fw.bin").c_str());
    click(Form2->CornerButton2);
    const QString path = QString::fromStdString(publicFolder) + "/fw.bin";
    EXPECT_EQ(errors, QStringList({"Cannot open file \"" + path + "\". No such file or directory."}));
    EXPECT_TRUE(Form1->AFileName.isEmpty()) << "the name stays with the image it belongs to";
    EXPECT_EQ(Form1->FileSize, 0);
    EXPECT_TRUE(Form2->isVisible());
}

TEST_F(ChooserTest, missingPublicFolderShowsTheErrorAndAnEmptyList) {
    // Reassigned after SetUp; the source lambda reads it when Show lists the folder.
    publicFolder = home.file("no-such-folder");
    // A stale entry shows that a failed listing still empties the list.
    Form2->ListBox1->Items().Add("stale.bin");
    Form2->Show();
    EXPECT_EQ(errors, QStringList({"The specified path was not found."}));
    EXPECT_TRUE(listed().isEmpty());
}

TEST_F(ChooserTest, emptyPublicPathMeansTheRootFolder) {
    rtl::SetPublicFolderSource([] { return QString(); });
    Form2->Show();
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    QStringList binFiles = filesAsListed("/");
    binFiles.removeIf([](const QString& name) { return !name.endsWith(".bin", Qt::CaseInsensitive); });
    EXPECT_EQ(listed(), binFiles);
    // A name added by hand that is not on disk, so Open fails and its message shows the path is
    // the root plus the name: "/zelv-missing.bin".
    Form2->ListBox1->Items().Add("zelv-missing.bin");
    choose("zelv-missing.bin");
    click(Form2->CornerButton2);
    EXPECT_EQ(errors, QStringList({"Cannot open file \"/zelv-missing.bin\". No such file or directory."}));
}

TEST_F(ChooserTest, macVariantMovesOpenAndWidensTheList) {
    EXPECT_EQ(Form2->CornerButton2->geometry(), QRect(152, 328, 80, 33));
    EXPECT_EQ(Form2->ListBox1->geometry(), QRect(16, 64, 217, 200));
    Form2->ApplyMacintoshVariant();
    // Open moves 56 pixels right and the list widens by the same 56.
    EXPECT_EQ(Form2->CornerButton2->geometry(), QRect(208, 328, 80, 33));
    EXPECT_EQ(Form2->ListBox1->geometry(), QRect(16, 64, 273, 200));
}

TEST_F(ChooserTest, windowLayout) {
    EXPECT_EQ(Form2->windowTitle(), "Open file");
    EXPECT_EQ(Form2->size(), QSize(309, 455));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(Form2->minimumSize(), Form2->maximumSize());
    EXPECT_EQ(Form2->Label1->text(), "Choose file to load");
    EXPECT_EQ(Form2->CornerButton1->text(), "Cancel");
    EXPECT_EQ(Form2->CornerButton1->geometry(), QRect(16, 328, 80, 33));
    EXPECT_EQ(Form2->CornerButton2->text(), "Open");
}
