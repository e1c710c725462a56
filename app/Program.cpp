/*
 * Names the application before it is built, then builds the uploader and file chooser windows in
 * order and runs the event loop.
 */
#include "Program.h"

#include "Unit1.h"
#include "Unit2.h"

int RunProgram(int argc, char** argv) {
    QCoreApplication::setApplicationName(QStringLiteral("ZelvFlash"));
    framework::TApplication application(argc, argv);
    application.Initialize();
    application.CreateForm(Form1);
    application.CreateForm(Form2);
    return application.Run();
}
