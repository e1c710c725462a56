#pragma once
// The application object and the form base class: forms are built from
// their stored layouts, handlers run inside one guard, and closing the
// main form ends the program, also from inside a wait.

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace framework {

using TObject = QObject;

// Thrown out of a wait once the application is ending, so the waiting
// handler goes no further. The handler guard swallows it.
class EApplicationTerminated : public std::exception {
public:
    const char* what() const noexcept override { return "application terminated"; }
};

class TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget* parent = nullptr);

    // Loads the stored layout, applies the macOS variant there, then runs
    // the form's create handler.
    void Build();

    QString Caption() const { return windowTitle(); }
    void SetCaption(const QString& text) { setWindowTitle(text); }
    void Show() { show(); }
    void Hide() { hide(); }
    // Closing the main form ends the application; any other form hides.
    void Close() { close(); }

    // Applies the macOS overrides of the stored layout; public so that the
    // variant can be checked on any system.
    virtual void ApplyMacintoshVariant() {}

protected:
    virtual void LoadLayout() = 0;
    virtual void DoCreate() {}
    virtual void DoShow() {}
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
};

class TApplication {
public:
    TApplication(int& argc, char** argv);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    void Initialize() {}

    // Registers a form class; the form is built when the application runs,
    // after the forms registered before it, and ref is set before its
    // create handler runs.
    template <class T>
    void CreateForm(T*& ref) {
        pending_.push_back([this, &ref] {
            auto form = std::make_unique<T>();
            ref = form.get();
            clearRefs_.push_back([&ref] { ref = nullptr; });
            forms_.push_back(std::move(form));
            ref->Build();
        });
    }

    // Builds the registered forms in order. On an error the report goes to
    // standard error, the forms built so far are released, and the result
    // is false.
    bool BuildForms();
    // Builds the forms, shows the main form and runs the event loop until
    // the main form closes. 0 then; 1 when building failed.
    int Run();
    // Releases every form (their destructors close what they hold); a
    // later Run starts afresh.
    void DestroyForms();

    TForm* MainForm() const { return mainForm_; }

    // Ends the event loop; every wait in progress then stops its handler.
    void Terminate();
    bool Terminated() const { return terminated_; }

    // Handles the pending window events; with waitMs above 0 it then
    // sleeps until an event arrives or waitMs have passed, and handles what
    // came. Throws EApplicationTerminated once the application is ending.
    void ProcessMessages(int waitMs = 0);

    // Shows an escaped error in the error box.
    void HandleException(const std::exception& e);
    static QString ErrorBoxText(const QString& message);

private:
    std::unique_ptr<QApplication> qt_;
    std::vector<std::function<void()>> pending_;
    std::vector<std::unique_ptr<TForm>> forms_;
    std::vector<std::function<void()>> clearRefs_;
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
    QTimer wakeUp_;
};

extern TApplication* Application;

// Replaces the sleep of ProcessMessages (tests let a virtual clock pass the
// time instead); an empty function restores the wait for events.
void SetIdleWait(std::function<void(int waitMs)> wait);
// Replaces the error box (tests record the messages instead); an empty
// function restores the box.
void SetErrorPresenter(std::function<void(const QString&)> presenter);

// Runs a bound handler so that no exception crosses the event dispatch:
// errors go to the error box, the end of the application ends the handler.
template <class F>
void Guarded(F&& handler) {
    try {
        handler();
    } catch (const EApplicationTerminated&) {
    } catch (const std::exception& e) {
        Application->HandleException(e);
    } catch (...) {
        Application->HandleException(std::runtime_error("Unknown error"));
    }
}

// Binds a control's click to a form's handler, inside the guard.
template <class Button, class Form>
void OnClick(Button* button, Form* form, void (Form::*handler)(TObject*)) {
    QObject::connect(button, &Button::clicked, form, [button, form, handler] {
        Guarded([&] { (form->*handler)(button); });
    });
}

}  // namespace framework
