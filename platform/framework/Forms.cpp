#include "framework/Forms.h"

#include "rtl/SysUtils.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QScreen>

#include <cstdio>
#include <typeinfo>

namespace framework {

TApplication* Application = nullptr;

TForm::TForm(QWidget* parent) : QWidget(parent) {}

void TForm::Build() {
    LoadLayout();
#ifdef Q_OS_MACOS
    ApplyMacintoshVariant();
#endif
    DoCreate();
}

void TForm::closeEvent(QCloseEvent* event) {
    event->accept();
    if (Application != nullptr && Application->MainForm() == this) Application->Terminate();
}

void TForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) Guarded([this] { DoShow(); });
}

TApplication::TApplication(int& argc, char** argv) : qt_(std::make_unique<QApplication>(argc, argv)) {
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
    for (auto it = forms_.rbegin(); it != forms_.rend(); ++it) it->reset();
    forms_.clear();
    for (auto& clear : clearRefs_) clear();
    clearRefs_.clear();
    mainForm_ = nullptr;
    // Without forms the application is back where it started.
    terminated_ = false;
}

static void reportStartupFailure(const std::exception& e) {
    const auto* rtlError = dynamic_cast<const rtl::Exception*>(&e);
    const char* cls = rtlError ? rtlError->ClassName() : typeid(e).name();
    std::fprintf(stderr, "ZelvFlash: start-up failed: %s: %s\n", cls, e.what());
}

bool TApplication::BuildForms() {
    auto pending = std::move(pending_);
    pending_.clear();
    try {
        for (auto& build : pending) build();
    } catch (const std::exception& e) {
        reportStartupFailure(e);
        DestroyForms();
        return false;
    }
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
        if (idleWait_) {
            idleWait_(waitMs);
        } else {
            // The timer wakes the blocking wait when no other event does.
            wakeUp_.start(waitMs);
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            wakeUp_.stop();
        }
    }
    if (terminated_) throw EApplicationTerminated();
}

void TApplication::SetIdleWait(std::function<void(int waitMs)> wait) { idleWait_ = std::move(wait); }

QString TApplication::ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}

void TApplication::HandleException(const std::exception& e) {
    const auto* rtlError = dynamic_cast<const rtl::Exception*>(&e);
    QString text = ErrorBoxText(rtlError ? rtlError->Message() : QString::fromUtf8(e.what()));
    if (presenter_) {
        presenter_(text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok,
                    mainForm_);
    box.exec();
}

void TApplication::SetErrorPresenter(std::function<void(const QString&)> presenter) {
    presenter_ = std::move(presenter);
}

}  // namespace framework
