/*
 * Keeps the global application pointer and the two replaceable hooks, then drives the form life
 * cycle. CreateForm queues one builder per form, and BuildForms runs the builders in order when
 * Run starts. A failure during start-up is written to standard error and releases every form built
 * so far. Run shows the main form and enters Qt's event loop. Closing the main form calls
 * Terminate, after which any ProcessMessages call inside a handler throws EApplicationTerminated,
 * which Guarded swallows.
 */
#include "framework/Forms.h"

#include "rtl/SysUtils.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QScreen>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace framework {

TApplication* Application = nullptr;

namespace {

// Empty until SetIdleWait stores a function; while it is empty, ProcessMessages blocks on Qt
// events instead.
std::function<void(int)>& idleWait() {
    static std::function<void(int)> wait;
    return wait;
}

std::function<void(const QString&)>& errorPresenter() {
    static std::function<void(const QString&)> presenter;
    return presenter;
}

}  // namespace

void SetIdleWait(std::function<void(int waitMs)> wait) { idleWait() = std::move(wait); }

void SetErrorPresenter(std::function<void(const QString&)> presenter) { errorPresenter() = std::move(presenter); }

TForm::TForm(QWidget* parent) : QWidget(parent) {}

void TForm::Build() {
    LoadLayout();
#ifdef Q_OS_MACOS
    ApplyMacintoshVariant();
#endif
    DoCreate();
}

// Only the main form ends the program; the close of any other form is still accepted, so that form
// just hides.
void TForm::closeEvent(QCloseEvent* event) {
    event->accept();
    if (Application != nullptr && Application->MainForm() == this) Application->Terminate();
}

void TForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring a minimized window,
    // so DoShow runs only for shows the program asked for.
    if (!event->spontaneous()) Guarded([this] { DoShow(); });
}

TApplication::TApplication(int& argc, char** argv) : qt_(std::make_unique<QApplication>(argc, argv)) {
    // Set before any form is built, since form handlers and Guarded reach the application through
    // this pointer.
    Application = this;
    // Closing the main form decides when the program ends, not the last
    // visible window.
    QApplication::setQuitOnLastWindowClosed(false);
    wakeUp_.setSingleShot(true);
    wakeUp_.setTimerType(Qt::PreciseTimer);
}

TApplication::~TApplication() {
    DestroyForms();
    if (Application == this) Application = nullptr;
}

void TApplication::DestroyForms() {
    // Releases forms in reverse order of creation; the caller references are cleared only after
    // every form is gone.
    for (auto it = forms_.rbegin(); it != forms_.rend(); ++it) it->reset();
    forms_.clear();
    for (auto& clear : clearRefs_) clear();
    clearRefs_.clear();
    mainForm_ = nullptr;
    // Without forms the application is back where it started.
    terminated_ = false;
}

// The source name of the exception's type ("std::bad_alloc"), not the
// compiler's mangled one ("St9bad_alloc").
static std::string readableTypeName(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // The demangler returns malloc'ed memory, hence std::free; on a nonzero status the mangled
    // name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

static void reportStartupFailure(const std::string& cls, const std::string& message) {
    std::fprintf(stderr, "ZelvFlash: start-up failed: %s: %s\n", cls.c_str(), message.c_str());
}

static void reportStartupFailure(const std::exception& e) {
    const auto* rtlError = dynamic_cast<const rtl::Exception*>(&e);
    reportStartupFailure(rtlError ? std::string(rtlError->ClassName()) : readableTypeName(e), e.what());
}

bool TApplication::BuildForms() {
    auto pending = std::move(pending_);
    // The moved-from vector has no guaranteed contents; clearing it makes sure a second call
    // builds nothing twice.
    pending_.clear();
    try {
        for (auto& build : pending) build();
    } catch (const std::exception& e) {
        reportStartupFailure(e);
        DestroyForms();
        return false;
    } catch (...) {
        // Not even a std::exception: still a report and status 1, not an abort.
        reportStartupFailure("Unknown exception", "no message");
        DestroyForms();
        return false;
    }
    // Without an explicit main form, the first form built becomes the main form.
    if (mainForm_ == nullptr && !forms_.empty()) mainForm_ = forms_.front().get();
    return true;
}

int TApplication::Run() {
    if (!BuildForms()) return 1;
    if (mainForm_ == nullptr) return 0;
    mainForm_->show();
    if (QScreen* screen = mainForm_->screen()) {
        QRect frame = mainForm_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        mainForm_->move(frame.topLeft());
    }
    // Terminate called during a create or show handler happens before the loop runs, and exit has
    // no effect then, so the loop is skipped here.
    if (!terminated_) QApplication::exec();
    return 0;
}

void TApplication::Terminate() {
    terminated_ = true;
    QCoreApplication::exit(0);
}

void TApplication::ProcessMessages(int waitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (waitMs > 0 && !terminated_) {
        if (const auto& wait = idleWait()) {
            wait(waitMs);
        } else {
            // The timer wakes the blocking wait when no other event does.
            wakeUp_.start(waitMs);
            // WaitForMoreEvents blocks until some event arrives; the single-shot timeout of
            // wakeUp_ counts as one.
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            wakeUp_.stop();
        }
    }
    // Checked after the wait as well, because a close handled during the wait sets terminated_.
    if (terminated_) throw EApplicationTerminated();
}

QString TApplication::ErrorBoxText(const QString& message) {
    // A period is added only when the last character sorts above '.'. "Disk full" becomes "Disk
    // full.", while "Done!" and "(ok)" stay as they are.
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}

void TApplication::HandleException(const std::exception& e) {
    const auto* rtlError = dynamic_cast<const rtl::Exception*>(&e);
    QString text = ErrorBoxText(rtlError ? rtlError->Message() : QString::fromUtf8(e.what()));
    if (const auto& presenter = errorPresenter()) {
        presenter(text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok,
                    mainForm_);
    // Messages carry file names, which may look like markup ("<b>big.bin").
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace framework
