// The program with a scripted user: starts exactly as ZelvFlash does, then
// opens the image named in ZELV_DRIVER_IMAGE, presses Update and closes the
// window ZELV_DRIVER_CLOSE_AFTER_MS later, with the Close button or, when
// ZELV_DRIVER_CLOSE_WITH is "titlebar", with the title bar's control.
#include "Unit1.h"
#include "Unit2.h"

#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName(QStringLiteral("ZelvFlash"));
    framework::TApplication application(argc, argv);
    application.Initialize();
    application.CreateForm(Form1);
    application.CreateForm(Form2);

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
    return application.Run();
}
