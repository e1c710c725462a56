// The error box text and the guard every bound handler runs in.
#include "framework/Controls.h"
#include "framework/Forms.h"

#include "support/QtPrinters.h"
#include "rtl/SysUtils.h"

#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

using framework::Application;
using framework::TApplication;

// One row of the box-text table: name becomes the test name, message goes into ErrorBoxText, and
// shown is the exact text expected back.
struct BoxTextCase {
    const char* name;
    QString message;
    QString shown;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const BoxTextCase& c, std::ostream* os) { *os << c.name; }

class FrameworkErrorBoxText : public ::testing::TestWithParam<BoxTextCase> {};

// The table follows one rule: a full stop is added only when the last character's code is above
// that of '.'. For example, "System error: 5" ends in '5' and becomes "System error: 5.", while
// "(busy)" ends in ')' and is left alone. A message that already ends in '.' and an empty message
// stay unchanged.
TEST_P(FrameworkErrorBoxText, FullStopOnlyAfterCodesAboveTheDot) {
    EXPECT_EQ(TApplication::ErrorBoxText(GetParam().message), GetParam().shown);
}

// The last argument names each instance after its name field, so those names must be unique and
// valid as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Messages, FrameworkErrorBoxText,
    ::testing::Values(
        BoxTextCase{"ClosedPort", "Can't perform this operation on a closed port",
                    "Can't perform this operation on a closed port."},
        BoxTextCase{"EndsWithDot", "Stream write error.", "Stream write error."},
        BoxTextCase{"EndsWithExclamation", "Failed!", "Failed!"},
        BoxTextCase{"EndsWithSpace", "Trailing ", "Trailing "},
        BoxTextCase{"EndsWithComma", "a,", "a,"},
        BoxTextCase{"EndsWithDash", "a-", "a-"},
        BoxTextCase{"EndsWithQuote", "Cannot open file \"/x\"", "Cannot open file \"/x\""},
        BoxTextCase{"EndsWithLineFeed", "line\n", "line\n"},
        BoxTextCase{"EndsWithSlash", "/dev/cu/", "/dev/cu/."},
        BoxTextCase{"EndsWithDigit", "System error: 5", "System error: 5."},
        BoxTextCase{"EndsWithColon", "Reason:", "Reason:."},
        BoxTextCase{"EndsWithParenthesis", "(busy)", "(busy)"},
        BoxTextCase{"EndsWithNonAsciiLetter", QString::fromUtf8("Fehler beim Öffnen: Gerät belegt ö"),
                    QString::fromUtf8("Fehler beim Öffnen: Gerät belegt ö.")},
        BoxTextCase{"SingleLetter", "x", "x."},
        BoxTextCase{"SingleDot", ".", "."},
        BoxTextCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Records what would go into the error box, and puts the real box back.
class Presented {
public:
    // Every text the framework would show in a box is appended to texts instead. The lambda
    // captures this, so the destructor must clear the presenter before the object goes.
    Presented() {
        framework::SetErrorPresenter([this](const QString& text) { texts.append(text); });
    }
    ~Presented() { framework::SetErrorPresenter(nullptr); }
    QStringList texts;
};

// A form-like owner of a click handler.
class Owner : public QWidget {
public:
    // What a click does; tests swap it between clicks to change the outcome.
    std::function<void()> body;
    int runs = 0;
    // The sender passed to the last Click, checked against the button the handler was bound to.
    QObject* sender = nullptr;

    // runs and sender are updated before body runs, so they still count a click whose body throws.
    void Click(framework::TObject* s) {
        ++runs;
        sender = s;
        body();
    }
};

}  // namespace

struct ThrowCase {
    const char* name;
    std::function<void()> raise;
    QString shown;  // empty: any text
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class FrameworkGuard : public ::testing::TestWithParam<ThrowCase> {};

// One click whose handler throws must run the handler once and produce exactly one box, and the
// application must not be marked terminated.
TEST_P(FrameworkGuard, HandlerErrorShowsOneBoxAndTheProgramGoesOn) {
    ASSERT_NE(Application, nullptr);
    Presented presented;
    QWidget window;
    auto* button = new framework::TButton(&window);
    button->resize(80, 22);
    Owner owner;
    owner.body = GetParam().raise;
    // Binds Owner::Click to the button; the guard around bound handlers is what turns the thrown
    // exception into a presented text.
    framework::OnClick(button, &owner, &Owner::Click);
    window.show();
    // Waits until the window is on screen so the simulated clicks reach the button.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(owner.runs, 1);
    EXPECT_EQ(owner.sender, button);
    ASSERT_EQ(presented.texts.size(), 1);
    if (!GetParam().shown.isEmpty()) {
        EXPECT_EQ(presented.texts[0], GetParam().shown);
    }
    // Even when any text is accepted, the box must not be empty; the int case relies on this check
    // alone.
    EXPECT_FALSE(presented.texts[0].isEmpty());
    EXPECT_FALSE(Application->Terminated());

    // The next click runs the handler again, and a handler that ends well
    // shows nothing.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(owner.runs, 2);
    EXPECT_EQ(presented.texts.size(), 2);
    // A handler that returns normally: runs rises to 3 while the box count stays at 2.
    owner.body = [] {};
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(owner.runs, 3);
    EXPECT_EQ(presented.texts.size(), 2);
}

// rtl exceptions and std::runtime_error show their message under the full-stop rule. A thrown int
// has no message, so its expected text is left empty.
INSTANTIATE_TEST_SUITE_P(
    Errors, FrameworkGuard,
    ::testing::Values(
        ThrowCase{"RtlException", [] { throw rtl::Exception("Can't perform this operation on a closed port"); },
                  "Can't perform this operation on a closed port."},
        ThrowCase{"RtlDerived",
                  [] { throw rtl::EFOpenError(QString::fromUtf8("Cannot open file \"/home/ü/x.ini\". Permission denied")); },
                  QString::fromUtf8("Cannot open file \"/home/ü/x.ini\". Permission denied.")},
        ThrowCase{"StdRuntimeError", [] { throw std::runtime_error("Device busy"); }, "Device busy."},
        ThrowCase{"Int", [] { throw 42; }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The termination exception is swallowed without a box, and the button keeps working: a second
// click runs the handler again.
TEST(FrameworkGuardTermination, EndOfApplicationShowsNothing) {
    Presented presented;
    QWidget window;
    auto* button = new framework::TButton(&window);
    button->resize(80, 22);
    Owner owner;
    owner.body = [] { throw framework::EApplicationTerminated(); };
    framework::OnClick(button, &owner, &Owner::Click);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(owner.runs, 1);
    EXPECT_TRUE(presented.texts.isEmpty());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(owner.runs, 2);
    EXPECT_TRUE(presented.texts.isEmpty());
}

TEST(FrameworkErrorBox, ShowsTheMessageAsPlainText) {
    // File names end up in messages, and one may look like markup.
    ASSERT_NE(Application, nullptr);
    // With no presenter set, HandleException shows a real modal QMessageBox.
    framework::SetErrorPresenter(nullptr);
    bool shown = false;
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    QTimer dismiss;
    // HandleException does not return until the box closes, so this timer slot runs inside the
    // box's own event loop. It records the box's format and text, then accepts the box to let the
    // call return.
    QObject::connect(&dismiss, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = true;
            format = box->textFormat();
            text = box->text();
            box->accept();
        }
    });
    // Fires every 10 ms until a modal box is found; ticks that find no box do nothing.
    dismiss.start(10);
    // The "<b>" in the file name would be taken as markup under Qt::AutoText; the test expects
    // Qt::PlainText and the text unchanged apart from the full stop.
    Application->HandleException(rtl::EFileTooLarge(QStringLiteral("The file \"<b>big.bin\" is too large")));
    ASSERT_TRUE(shown);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(text, QStringLiteral("The file \"<b>big.bin\" is too large."));
}

namespace {

// A form whose layout fails to load with the exception the test chooses.
class FailingForm : public framework::TForm {
public:
    // Shared by every instance because CreateForm builds the form itself; each test sets it before
    // BuildForms runs.
    static inline std::function<void()> raise;

protected:
    // Makes form construction fail with whatever raise throws.
    void LoadLayout() override { raise(); }
};

// Handed to CreateForm; after a failed start-up it must still be null.
FailingForm* failingForm = nullptr;

}  // namespace

// report is the exact text expected on stderr, including the final line feed.
struct StartupFailureCase {
    const char* name;
    std::function<void()> raise;
    std::string report;
};

void PrintTo(const StartupFailureCase& c, std::ostream* os) { *os << c.name; }

class FrameworkStartupFailure : public ::testing::TestWithParam<StartupFailureCase> {};

TEST_P(FrameworkStartupFailure, ReportsTheClassAndMessageAndBuildsNoForm) {
    FailingForm::raise = GetParam().raise;
    Application->CreateForm(failingForm);
    // Capturing starts after CreateForm, so only what BuildForms writes is compared.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Application->BuildForms());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().report);
    // A form whose layout failed must leave neither its pointer nor a main form behind.
    EXPECT_EQ(failingForm, nullptr);
    EXPECT_EQ(Application->MainForm(), nullptr);
}

// Each report is one line: a fixed prefix, the exception's class name, then its message.
// std::bad_alloc shows its class name as its message too, and a non-exception gets "Unknown
// exception: no message".
INSTANTIATE_TEST_SUITE_P(
    Errors, FrameworkStartupFailure,
    ::testing::Values(
        StartupFailureCase{"RtlDerived", [] { throw rtl::EFOpenError("Cannot open file \"/x\". Permission denied"); },
                           "ZelvFlash: start-up failed: EFOpenError: Cannot open file \"/x\". Permission denied\n"},
        StartupFailureCase{"StdBadAlloc", [] { throw std::bad_alloc(); },
                           "ZelvFlash: start-up failed: std::bad_alloc: std::bad_alloc\n"},
        StartupFailureCase{"StdRuntimeError", [] { throw std::runtime_error("Device busy"); },
                           "ZelvFlash: start-up failed: std::runtime_error: Device busy\n"},
        StartupFailureCase{"NotAnException", [] { throw 42; },
                           "ZelvFlash: start-up failed: Unknown exception: no message\n"}),
    [](const auto& info) { return std::string(info.param.name); });
