// The main window as the user meets it: layout, bindings, variants, closing.
#include "AppFixture.h"

#include "rtl/SysUtils.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTabBar>
#include <QTest>

namespace {

// One expected control: its object name, the object name of its parent widget, its geometry in the
// parent's coordinates, and its text; a null text skips the text check, while an empty string
// demands that the control shows no text.
struct Placement {
    const char* name;
    const char* parent;
    QRect geometry;
    const char* text;  // nullptr: the control shows no text of its own
};

// Reads the visible text of a button or label; any other widget gives an empty string, so a
// non-null expected text on such a widget can only pass when it is empty.
QString textOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return {};
}

}  // namespace

// Each test begins with the program started by the fixture, so Form1, Form2 and every control
// already exist when the test body runs.
class WindowTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        startProgram();
    }
};

// Parents are compared by object name, so "TForm1" is the main window's own object name and
// TabItem1 and TabItem2 are the two tab pages.
TEST_F(WindowTest, everyControlStandsWhereTheLayoutPutsIt) {
    const Placement placements[] = {
        {"HeaderToolBar", "TForm1", {0, 407, 281, 48}, nullptr},
        {"ToolBarLabel", "HeaderToolBar", {0, 0, 281, 48}, ""},
        {"Image1", "HeaderToolBar", {64, 0, 161, 50}, nullptr},
        {"TabControl1", "TForm1", {0, 0, 281, 407}, nullptr},
        {"CornerButton1", "TabItem1", {24, 8, 80, 33}, "Open file..."},
        {"Memo1", "TabItem1", {24, 56, 233, 113}, nullptr},
        {"CornerButton2", "TabItem1", {24, 184, 80, 33}, "Update"},
        {"CheckBox1", "TabItem1", {128, 192, 137, 19}, "Rescue mode"},
        {"TrackBar1", "TabItem1", {24, 224, 233, 25}, nullptr},
        {"CornerButton4", "TabItem1", {24, 256, 80, 33}, "Close"},
        {"Label2", "TabItem1", {24, 306, 137, 17}, "zelvaro.example"},
        {"Label3", "TabItem1", {24, 322, 137, 17}, "Any questions? Mail to:"},
        {"Label4", "TabItem1", {144, 322, 121, 17}, "info@zelvaro.example"},
        {"Label1", "TabItem2", {18, 24, 120, 17}, "Connection port"},
        {"ComboEdit1", "TabItem2", {16, 51, 200, 22}, nullptr},
        {"CornerButton3", "TabItem2", {16, 96, 80, 33}, "Apply"},
        {"Label5", "TabItem2", {40, 159, 97, 17}, "Cahnnel #1"},
        {"Label6", "TabItem2", {168, 159, 97, 17}, "Cahnnel #2"},
        {"Button1", "TabItem2", {40, 175, 80, 22}, "Cal pH7"},
        {"Button2", "TabItem2", {40, 207, 80, 22}, "Cal pH9"},
        {"Button3", "TabItem2", {168, 175, 80, 22}, "Cal pH7"},
        {"Button4", "TabItem2", {168, 207, 80, 22}, "Cal pH9"},
    };
    for (const Placement& p : placements) {
        auto* w = Form1->findChild<QWidget*>(p.name);
        // ASSERT stops at the first missing name, since the checks after it would dereference a
        // null widget.
        ASSERT_NE(w, nullptr) << p.name;
        EXPECT_EQ(w->geometry(), p.geometry) << p.name;
        EXPECT_EQ(w->parentWidget()->objectName(), p.parent) << p.name;
        if (p.text) {
            EXPECT_EQ(textOf(w), p.text) << p.name;
        }
    }
}

// Equal size, minimum and maximum leave the user no way to resize; of the title bar buttons only
// close may be offered.
TEST_F(WindowTest, windowHasAFixedSizeAndOnlyACloseControl) {
    EXPECT_EQ(Form1->size(), QSize(281, 455));
    EXPECT_EQ(Form1->minimumSize(), QSize(281, 455));
    EXPECT_EQ(Form1->maximumSize(), QSize(281, 455));
    const Qt::WindowFlags flags = Form1->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(Form1->windowTitle(), "Firmware Uploader, ver.2.1");
}

// The 281-pixel width splits 140 and 141 between the two tabs, and the first page's height of 358
// is the tab control's 407 minus the bar's 49.
TEST_F(WindowTest, tabsShareTheWidthAndFirmwareIsInFront) {
    QTabBar* bar = Form1->TabControl1->tabBar();
    ASSERT_EQ(bar->count(), 2);
    EXPECT_EQ(bar->tabText(0), "Firmware");
    EXPECT_EQ(bar->tabText(1), "Settings");
    EXPECT_EQ(bar->tabRect(0).size(), QSize(140, 49));
    EXPECT_EQ(bar->tabRect(1).size(), QSize(141, 49));
    EXPECT_EQ(Form1->TabControl1->ActiveTab(), Form1->TabItem1);
    EXPECT_EQ(Form1->TabItem1->size(), QSize(281, 358));
}

TEST_F(WindowTest, controlsStartAsTheLayoutSays) {
    EXPECT_TRUE(Form1->Memo1->isReadOnly());
    // Font sizes count in the same logical units as places and sizes.
    for (QWidget* w : std::initializer_list<QWidget*>{Form1->Memo1, Form1->Label2, Form1->Label3, Form1->Label4})
        w->ensurePolished();
    EXPECT_EQ(Form1->Memo1->font().family(), "Arial");
    EXPECT_EQ(Form1->Memo1->font().pixelSize(), 11);
    EXPECT_EQ(Form1->Label3->font().pixelSize(), 11);
    EXPECT_EQ(Form1->Label4->font().family(), "Arial");
    EXPECT_EQ(Form1->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(Form1->Label2->font().pixelSize(), 14);
    EXPECT_EQ(Form1->Label2->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    EXPECT_EQ(Form1->Label4->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    EXPECT_EQ(Form1->Label3->palette().color(QPalette::WindowText), QColor(0, 0, 0));
    EXPECT_FALSE(Form1->CheckBox1->IsChecked());
    EXPECT_EQ(Form1->TrackBar1->Minimum(), 0);
    EXPECT_EQ(Form1->TrackBar1->Maximum(), 100);
    EXPECT_EQ(Form1->TrackBar1->Value(), 0);
    EXPECT_EQ(Form1->CornerButton1->XRadius(), 3);
    EXPECT_EQ(Form1->CornerButton1->YRadius(), 3);
    EXPECT_EQ(Form1->ComboEdit1->ItemIndex(), -1);
    EXPECT_EQ(Form1->OpenDialog1->Filter(), "Binary files *.bin|*.bin|All files|*.*");
    EXPECT_EQ(Form1->OpenDialog1->DefaultExt(), "*.bin");
    EXPECT_FALSE(Form1->OpenDialog1->isVisible());
    EXPECT_EQ(Form1->Image1->Picture().size(), QSize(400, 133));
    // No port is opened at start; one only opens when an upload or calibration needs it.
    EXPECT_FALSE(Form1->SerialPort1.Active());
#ifdef Q_OS_MACOS
    // On macOS the Update button starts disabled, as ApplyMacintoshVariant leaves it; on other
    // systems it starts enabled.
    EXPECT_FALSE(Form1->CornerButton2->isEnabled());
#else
    EXPECT_TRUE(Form1->CornerButton2->isEnabled());
#endif
}

// Walks the focus chain from the open-file button; for each expected name it first skips widgets
// that take no focus or are disabled, then widgets with no name or a Qt-internal one, and compares
// what remains.
TEST_F(WindowTest, tabOrderFollowsTheLayout) {
    QWidget* w = Form1->CornerButton1;
    const QStringList expected = {"Memo1", "CornerButton2", "CheckBox1", "CornerButton4"};
    for (const QString& name : expected) {
        w = w->nextInFocusChain();
        while (w->focusPolicy() == Qt::NoFocus || !w->isEnabled()) w = w->nextInFocusChain();
        // Skip the private children of a control (the log's viewport and scroll bars).
        while (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) w = w->nextInFocusChain();
        EXPECT_EQ(w->objectName(), name);
    }
}

// The variant sets a slate window colour with background fill, stretches the logo over the whole
// header bar and disables Update; the log keeps its layout geometry.
TEST_F(WindowTest, macVariantOverridesItsFourProperties) {
    Form1->ApplyMacintoshVariant();
    EXPECT_EQ(Form1->palette().color(QPalette::Window), QColor(112, 128, 144));
    EXPECT_TRUE(Form1->autoFillBackground());
    EXPECT_EQ(Form1->Image1->geometry(), QRect(0, 0, 281, 48));
    EXPECT_FALSE(Form1->CornerButton2->isEnabled());
    EXPECT_EQ(Form1->Memo1->geometry(), QRect(24, 56, 233, 113));
}

// The second form is built at start-up but stays hidden, and only Form1 counts as the main form.
TEST_F(WindowTest, fileChooserExistsHidden) {
    ASSERT_NE(Form2, nullptr);
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_EQ(framework::Application->MainForm(), Form1);
}

TEST_F(WindowTest, everyButtonReachesItsHandler) {
    int dialogs = 0;
    // The stub counts dialog requests and answers with no file, so clicking "Open file..." shows
    // nothing on screen and loads nothing.
    framework::SetOpenDialogSource([&](const framework::TOpenDialog&) {
        ++dialogs;
        return std::optional<QString>();
    });
    click(Form1->CornerButton1);
    EXPECT_EQ(dialogs, 1);

    // With an image loaded and the port pointed at a path that does not exist, Update gets as far
    // as opening the port and reports the system's error text.
    Form1->LoadImage(writeImage("fw.bin", makeImage(20)));
    Form1->SerialPort1.SetDeviceName(QString::fromStdString(home.file("missing")));
    click(Form1->CornerButton2);
    EXPECT_EQ(errors.value(0), "No such file or directory.");

    // Apply writes the configuration file under the test home even though the typed port does not
    // exist.
    Form1->TabControl1->SetActiveTab(Form1->TabItem2);
    Form1->ComboEdit1->SetText(QString::fromStdString(home.file("missing")));
    click(Form1->CornerButton3);
    EXPECT_TRUE(testsupport::fileExists(home.file("zelvdev.conf")));

    errors.clear();
    // Each of the four calibration buttons fails on the closed port with one error of its own,
    // which shows each is wired to a handler.
    for (QWidget* b : {Form1->Button1, Form1->Button2, Form1->Button3, Form1->Button4}) click(b);
    EXPECT_EQ(errors, QStringList(4, "Can't perform this operation on a closed port."));

    Form1->TabControl1->SetActiveTab(Form1->TabItem1);
    click(Form1->CornerButton4);
    EXPECT_TRUE(framework::Application->Terminated());
}

// Closing the window itself, not through the Close button, also terminates the application.
TEST_F(WindowTest, titleBarCloseEndsTheProgram) {
    Form1->close();
    EXPECT_TRUE(framework::Application->Terminated());
}

// Two failing clicks give two errors and the application still runs, so an exception in a handler
// ends only that handler.
TEST_F(WindowTest, errorInAHandlerLeavesTheProgramRunning) {
    Form1->TabControl1->SetActiveTab(Form1->TabItem2);
    click(Form1->Button1);
    click(Form1->Button1);
    EXPECT_EQ(errors.size(), 2);
    EXPECT_FALSE(framework::Application->Terminated());
}

// Start-up that fails must not leave a window behind.
class StartupFailureTest : public AppTest {};

// This fixture never calls startProgram, so the test drives start-up itself: the configured port
// name holds a non-ASCII byte, BuildForms returns false, the report on stderr names the exception
// class and its message, both form pointers are left null and no top-level widget is visible.
TEST_F(StartupFailureTest, failureInFormCreateBuildsNoWindow) {
    home.write("zelvdev.conf", "[DOSER]\nCOM=/dev/caf\xE9\n");
    framework::Application->CreateForm(Form1);
    framework::Application->CreateForm(Form2);
    // Capture has to begin before BuildForms, or its report would miss the buffer.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(framework::Application->BuildForms());
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("EEncodingError"), std::string::npos) << report;
    EXPECT_NE(report.find("No mapping for the Unicode character exists in the target multi-byte code page"),
              std::string::npos);
    EXPECT_EQ(Form1, nullptr);
    EXPECT_EQ(Form2, nullptr);
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
}
