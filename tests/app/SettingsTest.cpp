// Start-up settings, Apply and the calibration buttons on the Settings tab.
#include "AppFixture.h"

#include "pump/SimPump.h"
#include "rtl/IOUtils.h"
#include "support/HangGuard.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono;

namespace {

// The line settings of a terminal device, through a descriptor of the test's own.
termios lineOf(const std::string& device) {
    // Zero-initialised, so a descriptor that failed to open gives back all-zero settings instead
    // of leftover memory; the failure itself shows up as the expectation below, tagged with the
    // device path.
    termios t{};
    // O_NONBLOCK keeps the open from waiting on the line, and O_NOCTTY keeps the device from
    // becoming the test process's controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(::tcgetattr(fd, &t), 0) << device;
    ::close(fd);
    return t;
}

// Writes the whole settings block at once (TCSANOW) through a descriptor opened the same way as in
// lineOf, so a test can put the line into a known state before the program opens it.
void setLine(const std::string& device, const termios& t) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(::tcsetattr(fd, TCSANOW, &t), 0) << device;
    ::close(fd);
}

// The port start-up uses when the file gives no DOSER COM entry. In that case the box shows
// BOX_DEFAULT instead, as the noFile, noEquals and otherSection cases expect.
const QString BLUETOOTH_DEFAULT = QStringLiteral("/dev/tty.OndrixDoser-SPPDev");
const QString BOX_DEFAULT = QStringLiteral("/dev/cu.usbserial-A901S44C");

// One configuration file and what start-up should make of it: device is the expected port name and
// boxText the expected text of the port box. PrintTo makes gtest print only the name, not the
// contents.
struct ConfigCase {
    const char* name;
    const char* contents;  // nullptr: no file at all
    QString device;
    QString boxText;
    friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
};

// The port list walks every folder below the device folder, depth first in
// the system's listing order, and keeps the names that begin with "cu.".
QStringList walked(const std::string& folder) {
    // Directories are descended into where they stand in the listing, so sub/cu.c comes between
    // its siblings rather than at the end. stat follows links, so a link to a folder is walked
    // too.
    QStringList paths;
    for (const std::string& name : testsupport::listingOrder(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        // Everything that is not a folder is matched on its own name only. The match ignores case,
        // so Cu.b counts, while cuse and a bare cu do not.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            paths += walked(path);
        else if (QString::fromStdString(name).startsWith("cu.", Qt::CaseInsensitive))
            paths << QString::fromStdString(path);
    }
    return paths;
}

}  // namespace

class StartupConfigTest : public AppTest, public ::testing::WithParamInterface<ConfigCase> {};

// Each case writes the file, or leaves it out, then starts the program and checks the port, the
// box text and that nothing was opened.
TEST_P(StartupConfigTest, readsThePortFromTheConfigurationFile) {
    const ConfigCase c = GetParam();
    if (c.contents) home.write("zelvdev.conf", c.contents);
    // Taken as a copy because contents may be null, and a std::string must not be built from a
    // null pointer.
    const std::string before = c.contents ? c.contents : "";
    startProgram();
    EXPECT_EQ(Form1->SerialPort1.DeviceName(), c.device);
    EXPECT_EQ(Form1->ComboEdit1->Text(), c.boxText);
    EXPECT_FALSE(Form1->SerialPort1.Active());
    // Start-up never writes or creates the file.
    EXPECT_EQ(testsupport::fileExists(home.file("zelvdev.conf")), c.contents != nullptr);
    if (c.contents) {
        EXPECT_EQ(testsupport::readFile(home.file("zelvdev.conf")), before);
    }
}

// Section and key match regardless of case and blanks, and bare CR ends a line (casesAndBlanks).
// An entry outside DOSER is ignored (otherSection). The last of two entries wins (twice). A
// leading UTF-8 mark is skipped. An empty value is kept as empty, while a key without '=' falls
// back to the defaults.
INSTANTIATE_TEST_SUITE_P(
    Files, StartupConfigTest,
    ::testing::Values(
        ConfigCase{"noFile", nullptr, BLUETOOTH_DEFAULT, BOX_DEFAULT},
        ConfigCase{"saved", "[DOSER]\nCOM=/dev/cu.pump\n", "/dev/cu.pump", "/dev/cu.pump"},
        ConfigCase{"emptyValue", "[DOSER]\nCOM=\n", "", ""},
        ConfigCase{"noEquals", "[DOSER]\nCOM\n", BLUETOOTH_DEFAULT, BOX_DEFAULT},
        ConfigCase{"casesAndBlanks", "  [ doser ]\r  com  =  /dev/cu.x  \r", "/dev/cu.x", "/dev/cu.x"},
        ConfigCase{"otherSection", "COM=/dev/a\n[OTHER]\nCOM=/dev/b\n", BLUETOOTH_DEFAULT, BOX_DEFAULT},
        ConfigCase{"twice", "[DOSER]\nCOM=/dev/first\nCOM=/dev/last\n", "/dev/last", "/dev/last"},
        ConfigCase{"utf8Mark", "\xEF\xBB\xBF[DOSER]\nCOM=/dev/cu.m\n", "/dev/cu.m", "/dev/cu.m"}),
    [](const auto& info) { return std::string(info.param.name); });

class StartupTest : public AppTest {
protected:
    // A stand-in for the device folder, with the given serial devices in it.
    void devices(std::initializer_list<const char*> names) {
        // The entries are empty regular files under the test's home. The folder source ends in a
        // slash because callers join it straight onto a name, as in DeviceFolder() + "cu.Pump".
        const std::string folder = home.mkdir("dev");
        for (const char* name : names) home.write(std::string("dev/") + name, "");
        rtl::SetDeviceFolderSource([folder] { return QString::fromStdString(folder) + "/"; });
    }
};

TEST_F(StartupTest, greetsTheUserAndEmptiesTheReceivedText) {
    // Set beforehand so the check below proves start-up clears it rather than finding it empty.
    ReceivedText = QStringLiteral("left over");
    startProgram();
    EXPECT_EQ(logLines(), QStringList({"Firmware Uploader ver.2.1", "(c) Zelvaro, zelvaro.example", "",
                                       "Please choose Open file to load firmware and upload device."}));
    EXPECT_TRUE(ReceivedText.isEmpty());
    EXPECT_EQ(Form1->windowTitle(), "Firmware Uploader, ver.2.1");
    EXPECT_EQ(Form1->TabControl1->ActiveTab(), Form1->TabItem1);
}

TEST_F(StartupTest, portBoxSelectsTheSavedPort) {
    devices({"cu.a", "cu.Pump", "tty.x"});
    const QString dev = rtl::DeviceFolder();
    struct Case {
        QString saved;
        int index;
    } cases[] = {{dev + "cu.Pump", -2}, {dev + "cu.pump", -2}, {dev + "cu.zzz", -1}};
    for (const Case& c : cases) {
        home.write("zelvdev.conf", ("[DOSER]\nCOM=" + c.saved + "\n").toStdString());
        startProgram();
        // Only the two cu. names are listed; tty.x is left out.
        ASSERT_EQ(Form1->ComboEdit1->Items().Count(), 2);
        // The listing order comes from the system, so the position of cu.Pump is looked up instead
        // of assumed.
        const int pump = Form1->ComboEdit1->Items()[0] == dev + "cu.Pump" ? 0 : 1;
        EXPECT_EQ(Form1->ComboEdit1->ItemIndex(), c.index == -2 ? pump : -1) << c.saved.toStdString();
        EXPECT_EQ(Form1->ComboEdit1->Text(), c.saved) << "the text keeps the saved letter case";
        // Tears the forms down so that the next round's startProgram builds a fresh window that
        // reads the newly written file.
        framework::Application->DestroyForms();
    }
}

TEST_F(StartupTest, portBoxListsTheCuDevicesOfEveryFolder) {
    // Linux's "cuse" is no serial port, nor is "tty.x".
    devices({"cu.a", "Cu.b", "cuse", "cu", "tty.x", "sub/cu.c", "sub/cuse", "sub/deeper/cu.d"});
    startProgram();
    QStringList listed;
    for (int i = 0; i < Form1->ComboEdit1->Items().Count(); ++i) listed << Form1->ComboEdit1->Items()[i];
    // The expected list comes from walking the same folder, because its order follows the system's
    // listing. The count check keeps a broken walk from passing by matching an equally wrong list.
    const QStringList expected = walked(home.file("dev"));
    EXPECT_EQ(expected.size(), 4);
    EXPECT_EQ(listed, expected);
}

TEST_F(StartupTest, missingDeviceFolderEndsStartUp) {
    rtl::SetDeviceFolderSource([missing = home.file("no-dev/")] { return QString::fromStdString(missing); });
    // Built by hand instead of through startProgram so that BuildForms' false result and its
    // report on standard error can be checked.
    framework::Application->CreateForm(Form1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(framework::Application->BuildForms());
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("The specified path was not found"), std::string::npos) << report;
    // A failed start-up leaves no settings object behind.
    EXPECT_EQ(IniFile, nullptr);
}

// ---- Apply

class ApplyTest : public StartupTest {
protected:
    void SetUp() override {
        StartupTest::SetUp();
        // A fresh simulated pump for every test. Its device path is what Apply is given.
        pump = std::make_unique<sim::SimPump>();
    }
    // Apply is CornerButton3 on the Settings tab (TabItem2).
    void apply(const QString& typed) {
        startedFor(typed);
        click(Form1->CornerButton3);
    }
    void startedFor(const QString& typed) {
        // Starts the program only once, so a second apply in the same test reuses the running
        // window and its open port.
        if (!Form1) startProgram();
        Form1->TabControl1->SetActiveTab(Form1->TabItem2);
        Form1->ComboEdit1->SetText(typed);
    }
    std::string config() const { return testsupport::readFile(home.file("zelvdev.conf")); }
    // The exact bytes Apply writes for a port: UTF-8 mark, section, entry, then a blank line.
    static std::string saved(const QString& path) { return "\xEF\xBB\xBF[DOSER]\nCOM=" + path.toStdString() + "\n\n"; }

    std::unique_ptr<sim::SimPump> pump;
};

TEST_F(ApplyTest, firstApplySavesThePortAndOpensItASecondLater) {
    devices({});
    const QString device = QString::fromStdString(pump->devicePath());
    // A line that differs from the pump's in every setting start-up makes.
    termios cooked = lineOf(pump->devicePath());
    // Every flag set here is one that start-up clears, so the checks at the end show that the
    // program set the line itself rather than finding it already so.
    cooked.c_cflag |= CSTOPB | PARODD;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ::cfsetispeed(&cooked, B9600);
    ::cfsetospeed(&cooked, B9600);
    setLine(pump->devicePath(), cooked);
    startedFor(device);
    const auto before = steady_clock::now();
    click(Form1->CornerButton3);
    // Apply waits about a second before opening. 999 ms allows for the duration being cut down to
    // whole milliseconds.
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - before).count(), 999);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_TRUE(Form1->SerialPort1.Active());
    EXPECT_EQ(Form1->SerialPort1.DeviceName(), device);
    EXPECT_EQ(config(), saved(device));
    // Apply does not keep a settings object after writing.
    EXPECT_EQ(IniFile, nullptr);
    // 19200 baud both ways, 8N1, raw: as the system reports the line.
    const termios line = lineOf(pump->devicePath());
    EXPECT_EQ(::cfgetispeed(&line), static_cast<speed_t>(B19200));
    EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B19200));
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | PARODD | CSTOPB), 0u);
    EXPECT_EQ(line.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

TEST_F(ApplyTest, applyingTheSameDeviceAgainReopensIt) {
    devices({});
    const QString device = QString::fromStdString(pump->devicePath());
    apply(device);
    ASSERT_TRUE(Form1->SerialPort1.Active());
    // Bytes waiting on the old opening are dropped by the new one.
    pump->send("stale");
    waitUntilQueued(5);
    click(Form1->CornerButton3);
    EXPECT_TRUE(Form1->SerialPort1.Active());
    EXPECT_EQ(Form1->SerialPort1.InputCount(), 0);
    EXPECT_EQ(config(), saved(device));
}

TEST_F(ApplyTest, anotherDeviceReplacesTheOpenOne) {
    devices({});
    sim::SimPump second;
    apply(QString::fromStdString(pump->devicePath()));
    const QString other = QString::fromStdString(second.devicePath());
    apply(other);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(Form1->SerialPort1.DeviceName(), other);
    EXPECT_TRUE(Form1->SerialPort1.Active());
    EXPECT_EQ(config(), saved(other));
}

TEST_F(ApplyTest, keepsOtherSectionsOfTheFile) {
    devices({});
    const std::string device = pump->devicePath();
    // Some hundred kilobytes, which go out in several pieces, as Apply
    // writes them.
    const auto longFile = [](const std::string& port) {
        std::string text;
        for (int s = 0; s < 24; ++s) {
            text += "[S" + std::to_string(s) + "]\n";
            for (int e = 0; e < 10; ++e)
                text += "k" + std::to_string(e) + "=" + std::string(1000, static_cast<char>('a' + (s + e) % 26)) +
                        std::to_string(s) + "\n";
            text += "\n";
            if (s == 12) text += "[DOSER]\nCOM=" + port + "\n\n";
        }
        return text;
    };
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"short", "; mine\n[UI]\nlang = en\n[DOSER]\nCOM=/dev/old\n",
         "\xEF\xBB\xBF[UI]\nlang=en\n\n[DOSER]\nCOM=" + device + "\n\n"},
        {"long", longFile("/dev/old"), "\xEF\xBB\xBF" + longFile(device)},
    };
    for (const auto& c : cases) {
        home.write("zelvdev.conf", c.before);
        apply(QString::fromStdString(device));
        const std::string written = config();
        // Finds the first byte that differs, so a failure says where the written file goes wrong
        // instead of printing 240 kB.
        const auto differs = std::mismatch(written.begin(), written.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(written.size(), c.after.size()) << c.name;
        EXPECT_TRUE(written == c.after) << c.name << ": differs from byte " << differs.first - written.begin();
    }
}

TEST_F(ApplyTest, emptyListAndEmptyTextSavesAnEmptyPathAndFailsToOpen) {
    devices({});
    apply(QString());
    // The empty path is still saved and set as the port name. Only the opening fails, with the
    // system's message.
    EXPECT_EQ(errors, QStringList({"No such file or directory."}));
    EXPECT_EQ(Form1->SerialPort1.DeviceName(), "");
    EXPECT_FALSE(Form1->SerialPort1.Active());
    EXPECT_EQ(config(), saved(""));
}

TEST_F(ApplyTest, typedPathIsAppliedWhileTheListIsEmpty) {
    devices({});
    apply(BLUETOOTH_DEFAULT);
    EXPECT_EQ(Form1->SerialPort1.DeviceName(), BLUETOOTH_DEFAULT);
    EXPECT_EQ(config(), saved(BLUETOOTH_DEFAULT));
    // It is no device here, so opening fails after the path was saved.
    EXPECT_EQ(errors.size(), 1);
    EXPECT_FALSE(Form1->SerialPort1.Active());
}

TEST_F(ApplyTest, pathNotInTheListGivesWayToTheFirstEntry) {
    // With a non-empty list, a typed path that matches no entry is replaced by the first entry.
    // Contrast the empty list above, where the typed path stands.
    devices({"cu.first", "cu.second"});
    apply("/dev/somewhere-else");
    const QString first = Form1->ComboEdit1->Items()[0];
    EXPECT_EQ(Form1->ComboEdit1->Text(), first);
    EXPECT_EQ(Form1->SerialPort1.DeviceName(), first);
    EXPECT_EQ(config(), saved(first));
}

TEST_F(ApplyTest, typedPathDifferingOnlyInCaseIsAppliedAsTyped) {
    devices({"cu.first", "cu.Second"});
    // Differs from cu.Second only in case, so it counts as listed and is kept as typed, not
    // replaced by the first entry.
    const QString typed = rtl::DeviceFolder() + "cu.SECOND";
    apply(typed);
    EXPECT_EQ(Form1->SerialPort1.DeviceName(), typed);
    EXPECT_EQ(config(), saved(typed));
}

namespace {

// Push buttons that a click gives no focus, as the macOS style has them.
class TabFocusButtons : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    // Answering Qt::TabFocus for the button focus hint means a mouse click leaves focus where it
    // was. Every other hint goes to the wrapped style.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_Button_FocusPolicy) return Qt::TabFocus;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

// A typed-path case: the entries put into the port box, the name typed after the device folder,
// and whether buttons take focus on click.
struct TypedCase {
    const char* name;
    QStringList listed;  // the port box's list, in this order
    QString typed;       // key by key
    bool tabFocusButtons;
    friend void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }
};

}  // namespace

class ApplyTypedTest : public ApplyTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(ApplyTypedTest, appliesAndSavesTheTextAsTyped) {
    const TypedCase& c = GetParam();
    devices({});
    const QString previousStyle = QApplication::style()->name();
    // The style is rebuilt from its name when the test ends, whatever path it takes, so later
    // tests get the usual style back.
    const auto restoreStyle = qScopeGuard([&] { QApplication::setStyle(QStyleFactory::create(previousStyle)); });
    if (c.tabFocusButtons) QApplication::setStyle(new TabFocusButtons(QStyleFactory::create(previousStyle)));
    startProgram();
    // The list is replaced after start-up so that its entries lie under the test's device folder.
    Form1->ComboEdit1->Items().Clear();
    for (const QString& name : c.listed) Form1->ComboEdit1->Items().Add(rtl::DeviceFolder() + name);
    Form1->TabControl1->SetActiveTab(Form1->TabItem2);
    Form1->activateWindow();
    // Key clicks and focus changes only reach the widgets of an active window, so the test stops
    // here if it never becomes active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form1));
    Form1->ComboEdit1->setFocus();
    Form1->ComboEdit1->lineEdit()->clear();
    const QString typed = rtl::DeviceFolder() + c.typed;
    // Types one character at a time, as a user would, so any completion or matching the box does
    // on each key gets its chance to change the text.
    QTest::keyClicks(Form1->ComboEdit1, typed);
    ASSERT_EQ(Form1->ComboEdit1->Text(), typed);
    ASSERT_EQ(Form1->ComboEdit1->ItemIndex(), -1) << "typing alone commits nothing";
    click(Form1->CornerButton3);
    EXPECT_EQ(Form1->SerialPort1.DeviceName(), typed);
    EXPECT_EQ(config(), saved(typed));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ApplyTypedTest,
    ::testing::Values(
        // The box's focus leaves for the button and commits the text.
        TypedCase{"differingOnlyInCase", {"cu.first"}, "CU.FIRST", false},
        // No completion: the text stays what was typed.
        TypedCase{"startOfAListedDevice", {"cu.first", "cu.f"}, "cu.f", false},
        // The button takes the focus all the same.
        TypedCase{"buttonsWithTabFocusOnly", {"cu.first", "cu.second"}, "cu.second", true}),
    [](const auto& info) { return std::string(info.param.name); });

// HOME points at a folder that does not exist. Start-up then reads no file, and Apply cannot
// create one.
TEST_F(ApplyTest, unwritableHomeKeepsThePortClosed) {
    devices({});
    ::setenv("HOME", home.file("missing-folder").c_str(), 1);
    const QString device = QString::fromStdString(pump->devicePath());
    apply(device);
    const QString file = QString::fromStdString(home.file("missing-folder/zelvdev.conf"));
    EXPECT_EQ(errors, QStringList({"Cannot create file \"" + file + "\". No such file or directory."}));
    // The name is taken even though saving failed. The port stays closed because opening comes
    // only after a successful save.
    EXPECT_EQ(Form1->SerialPort1.DeviceName(), device);
    EXPECT_FALSE(Form1->SerialPort1.Active());
    EXPECT_EQ(IniFile, nullptr);
}

// A pasted line break would split the entry in the file, and a NUL at either
// end would be trimmed off at the next start, which then opens another
// device than the one applied.
TEST_F(ApplyTest, textThatCannotBeAPathIsRefusedBeforeAnythingChanges) {
    devices({});
    const QString device = QString::fromStdString(pump->devicePath());
    apply(device);
    ASSERT_TRUE(Form1->SerialPort1.Active());
    const std::string before = config();
    const QString lineBreak = "A device path cannot contain a line break.";
    const QString nul = "A device path cannot contain a NUL character.";
    const QChar zero(u'\0');
    const struct {
        QString pasted;
        QString error;
    } cases[] = {
        {"/dev/x\n[DOSER]\nCOM=/dev/y", lineBreak},
        {"/dev/x\r[DOSER]\rCOM=/dev/y", lineBreak},
        {"/dev/x\r\n[DOSER]\r\nCOM=/dev/y", lineBreak},
        {zero + device, nul},
        {device + zero, nul},
        {device + zero + "/other", nul},
    };
    for (const auto& c : cases) {
        // Labels each failure with the pasted text, shown with its escaped line breaks and NULs.
        SCOPED_TRACE(testing::PrintToString(c.pasted));
        errors.clear();
        // Pasting is used because such characters cannot be entered with key clicks.
        QApplication::clipboard()->setText(c.pasted);
        Form1->ComboEdit1->lineEdit()->clear();
        Form1->ComboEdit1->lineEdit()->paste();
        // The box holds the text unchanged, so the refusal must come from Apply and not from the
        // line edit.
        ASSERT_EQ(Form1->ComboEdit1->Text(), c.pasted);
        click(Form1->CornerButton3);
        EXPECT_EQ(errors, QStringList({c.error}));
        EXPECT_TRUE(Form1->SerialPort1.Active());
        EXPECT_EQ(Form1->SerialPort1.DeviceName(), device);
        EXPECT_EQ(config(), before);
        // After a refusal the Apply button is enabled again, ready for the next case.
        EXPECT_TRUE(Form1->CornerButton3->isEnabled());
    }
}

TEST_F(ApplyTest, buttonsRefuseClicksDuringTheWait) {
    devices({});
    startedFor(QString::fromStdString(pump->devicePath()));
    std::vector<bool> enabledDuring;
    // Fires 300 ms into Apply's one-second wait, since click returns only after Apply is done.
    // Only Close, the last of the six buttons listed, is expected to stay enabled.
    QTimer::singleShot(300, Form1, [&] {
        for (QWidget* b : std::initializer_list<QWidget*>{Form1->CornerButton1, Form1->CornerButton2,
                                                           Form1->CornerButton3, Form1->Button1, Form1->Button4,
                                                           Form1->CornerButton4})
            enabledDuring.push_back(b->isEnabled());
    });
    click(Form1->CornerButton3);
    EXPECT_EQ(enabledDuring, std::vector<bool>({false, false, false, false, false, true}));
    // Apply is enabled again once the wait is over.
    EXPECT_TRUE(Form1->CornerButton3->isEnabled());
}

// ---- configuration files that are not regular files

namespace {

// No link to a device among them: were the refusal broken, Apply run as
// root would put a file in place of the device itself.
struct SpecialConfig {
    const char* name;
    // Builds the special file at zelvdev.conf inside the given home.
    void (*make)(const testsupport::TempDir& home);  // puts it in place of zelvdev.conf
    bool startUpFails;  // else it reads as no file at all
    // The system's reason, written into the error after the path.
    const char* applyReason;
    friend void PrintTo(const SpecialConfig& c, std::ostream* os) { *os << c.name; }
};

void makeSocket(const testsupport::TempDir& home) {
    const std::string path = home.file("zelvdev.conf");
    // ASSERT only works in a function returning void, hence the helper. Comparing the returned
    // path checks that the socket was bound where the config file belongs.
    ASSERT_EQ(testsupport::socketAt(path), path);
}

// lstat reports a link as a link, not as its target, so comparing kinds before and after shows
// whether the link itself was replaced.
mode_t kindOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & S_IFMT;
}

}  // namespace

class SpecialConfigTest : public ApplyTest, public ::testing::WithParamInterface<SpecialConfig> {
protected:
    std::string path() const { return home.file("zelvdev.conf"); }
    QString openError() const {
        return "Cannot open file \"" + QString::fromStdString(path()) + "\". " + GetParam().applyReason + ".";
    }
};

TEST_P(SpecialConfigTest, startUpEndsAtOnceOrReadsNoFile) {
    const SpecialConfig& c = GetParam();
    testsupport::HangGuard guard(20);
    c.make(home);
    // Recorded before start-up, so the last check shows start-up left the special file as it was.
    const mode_t kind = kindOf(path());
    framework::Application->CreateForm(Form1);
    framework::Application->CreateForm(Form2);
    testing::internal::CaptureStderr();
    const bool started = framework::Application->BuildForms();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, !c.startUpFails) << report;
    if (c.startUpFails) {
        EXPECT_NE(report.find("EFOpenError: Cannot open file \"" + path() + "\". Not a regular file"), std::string::npos)
            << report;
        // A failed start-up leaves no main form.
        EXPECT_EQ(Form1, nullptr);
    } else {
        // A folder named zelvdev.conf is read as if no file existed, so the default port applies.
        EXPECT_EQ(Form1->SerialPort1.DeviceName(), BLUETOOTH_DEFAULT);
    }
    EXPECT_EQ(IniFile, nullptr);
    EXPECT_EQ(kindOf(path()), kind);
}

TEST_P(SpecialConfigTest, applyShowsTheErrorAndLeavesItAlone) {
    const SpecialConfig& c = GetParam();
    testsupport::HangGuard guard(20);
    devices({});
    startProgram();
    c.make(home);  // in place after start-up, as another program may put it
    const mode_t kind = kindOf(path());
    const QString device = QString::fromStdString(pump->devicePath());
    apply(device);
    // Kinds that make start-up fail give a "Cannot open" error, while the folder gives "Cannot
    // create ... Is a directory".
    EXPECT_EQ(errors, QStringList({c.startUpFails ? openError()
                                                  : "Cannot create file \"" + QString::fromStdString(path()) +
                                                        "\". " + c.applyReason + "."}));
    EXPECT_EQ(kindOf(path()), kind);
    EXPECT_FALSE(Form1->SerialPort1.Active());
    EXPECT_EQ(IniFile, nullptr);

    // The window goes on: with a file in its place, Apply works.
    errors.clear();
    std::error_code ec;
    // The error_code overload reports a failure through ec instead of throwing, and it handles the
    // folder case, which has contents, along with single entries.
    std::filesystem::remove_all(path(), ec);
    click(Form1->CornerButton3);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_TRUE(Form1->SerialPort1.Active());
    EXPECT_EQ(config(), saved(device));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SpecialConfigTest,
    ::testing::Values(
        SpecialConfig{"fifo", [](const auto& home) { ASSERT_EQ(::mkfifo(home.file("zelvdev.conf").c_str(), 0600), 0); },
                      true, "Not a regular file"},
        SpecialConfig{"linkToFifo",
                      [](const auto& home) {
                          // The link target is relative, so it resolves to the pipe next to the
                          // link inside the test's home.
                          ASSERT_EQ(::mkfifo(home.file("pipe").c_str(), 0600), 0);
                          ASSERT_EQ(::symlink("pipe", home.file("zelvdev.conf").c_str()), 0);
                      },
                      true, "Not a regular file"},
        SpecialConfig{"socket", makeSocket, true, "Not a regular file"},
        SpecialConfig{"folder", [](const auto& home) { home.write("zelvdev.conf/inside", "x"); }, false,
                      "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- calibration

class CalibrationTest : public ApplyTest {};

TEST_F(CalibrationTest, eachButtonWritesItsCommandOnce) {
    devices({});
    apply(QString::fromStdString(pump->devicePath()));
    ASSERT_TRUE(Form1->SerialPort1.Active());
    const QStringList log = logLines();
    ReceivedText = QStringLiteral("kept");
    // Button4 is pressed twice to show that every press sends its command, with no suppression of
    // repeats.
    const std::pair<QWidget*, std::string> presses[] = {
        {Form1->Button1, "#150\r"}, {Form1->Button2, "#151\r"}, {Form1->Button3, "#152\r"},
        {Form1->Button4, "#153\r"}, {Form1->Button4, "#153\r"}};
    std::string expected;
    for (const auto& [button, command] : presses) {
        click(button);
        expected += command;
        // Waits until each command has fully arrived before the next press, so the bytes received
        // can be compared with the exact joined sequence.
        ASSERT_TRUE(pump->waitFor([&] { return pump->receivedBytes().size() >= expected.size(); }, seconds(5)));
    }
    const auto wire = pump->receivedBytes();
    EXPECT_EQ(std::string(wire.begin(), wire.end()), expected);
    EXPECT_TRUE(errors.isEmpty());
    // Sending a calibration command changes neither the log nor the received text.
    EXPECT_EQ(logLines(), log);
    EXPECT_EQ(ReceivedText, "kept");
}

TEST_F(CalibrationTest, closedPortShowsTheErrorAndSendsNothing) {
    // The port is never applied here, so it stays closed even though a pump exists.
    startProgram();
    Form1->TabControl1->SetActiveTab(Form1->TabItem2);
    const QStringList log = logLines();
    click(Form1->Button3);
    EXPECT_EQ(errors, QStringList({"Can't perform this operation on a closed port."}));
    EXPECT_EQ(logLines(), log);
    EXPECT_TRUE(pump->receivedBytes().empty());
}
