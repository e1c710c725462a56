// The program with a scripted user: runs the program's own start-up and,
// once its window is up, plays the script that ZELV_DRIVER_SCRIPT names.
//
// "upload": opens the image named in ZELV_DRIVER_IMAGE, presses Update and
// closes the window ZELV_DRIVER_CLOSE_AFTER_MS later, with the Close button
// or, when ZELV_DRIVER_CLOSE_WITH is "titlebar", with the title bar's
// control. The error box is replaced by a line on standard error.
//
// "look": writes to standard output which window is the main one, which
// windows are shown, whether the main window stands in the middle of the
// screen's free area and whether the file chooser is hidden; then presses
// "Cal pH7" with the port closed, writes the title and text of the real
// error box and presses its OK; then presses Close.
#include "Program.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

void upload() {
    const QString image = qEnvironmentVariable("ZELV_DRIVER_IMAGE");
    const int closeAfter = qEnvironmentVariableIntValue("ZELV_DRIVER_CLOSE_AFTER_MS");
    const bool titleBar = qEnvironmentVariable("ZELV_DRIVER_CLOSE_WITH") == QLatin1String("titlebar");
    framework::SetOpenDialogSource([image](const framework::TOpenDialog&) { return std::optional(image); });
    framework::SetErrorPresenter([](const QString& message) { std::fprintf(stderr, "error box: %s\n", qPrintable(message)); });
    QTimer::singleShot(0, [closeAfter, titleBar] {
        Form1->CornerButton1->click();
        QTimer::singleShot(closeAfter, [titleBar] {
            if (titleBar)
                Form1->close();
            else
                Form1->CornerButton4->click();
        });
        Form1->CornerButton2->click();
    });
}

QByteArray described(const QWidget* w) {
    return QByteArray(w->metaObject()->className()) + " \"" + w->windowTitle().toUtf8() + "\"";
}

void look() {
    QTimer::singleShot(0, [] {
        std::printf("main window: %s\n", described(framework::Application->MainForm()).constData());
        for (const QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) std::printf("shown: %s\n", described(w).constData());
        const QRect frame = Form1->frameGeometry();
        const QRect area = Form1->screen()->availableGeometry();
        // Within a unit: an odd difference in size halves unevenly.
        const QPoint off = frame.center() - area.center();
        if (std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1)
            std::printf("place: centred\n");
        else
            std::printf("place: %d,%d %dx%d on %d,%d %dx%d\n", frame.x(), frame.y(), frame.width(), frame.height(),
                        area.x(), area.y(), area.width(), area.height());
        std::printf("file chooser: %s\n", Form2 == nullptr ? "missing" : Form2->isVisible() ? "shown" : "hidden");

        auto* dismiss = new QTimer(QCoreApplication::instance());
        QObject::connect(dismiss, &QTimer::timeout, [dismiss] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) return;
            dismiss->stop();
            std::printf("error box: \"%s\" \"%s\"\n", qPrintable(box->windowTitle()), qPrintable(box->text()));
            box->button(QMessageBox::Ok)->click();
        });
        dismiss->start(10);
        Form1->Button1->click();

        Form1->CornerButton4->click();
        // Were the uploader not the main window, closing it would end nothing.
        if (!framework::Application->Terminated()) framework::Application->MainForm()->close();
        std::fflush(stdout);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const QString script = qEnvironmentVariable("ZELV_DRIVER_SCRIPT");
    if (script == QLatin1String("upload")) {
        upload();
    } else if (script == QLatin1String("look")) {
        look();
    } else {
        std::fprintf(stderr, "ZELV_DRIVER_SCRIPT: \"upload\" or \"look\"\n");
        return 2;
    }
    // Posted now, the script runs once the event loop has started.
    return RunProgram(argc, argv);
}
