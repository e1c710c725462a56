// Uploads a 16 KiB image through the main window to the simulated pump,
// which runs in a process of its own so that the CPU time measured here is
// the program's alone, and prints one line of figures.
#include "Unit1.h"
#include "pump/SimPump.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kImageSize = 16 * 1024;

// The pump process: tells the parent its terminal, then answers until the
// parent closes the pipe.
[[noreturn]] void runPump(int toParent, int fromParent) {
    sim::SimPump pump;
    const std::string path = pump.devicePath() + "\n";
    if (::write(toParent, path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(2);
    char c;
    while (::read(fromParent, &c, 1) > 0) {
    }
    ::_exit(pump.eotSeen() ? 0 : 3);
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// The fixed pauses of an upload to a pump that answers at once: the port
// cycle, one restart request, the wake-up and the first request poll, the
// pauses of every block with its busy pauses and first reply poll, and
// the wait after EOT.
double floorSeconds(int blocks) {
    const double perBlockMs = 10 + 10 + 128 * 0.25 + 120 + 10;
    const double ms = 500 + 500 + (300 + 100) + 10 + 100 + 100 + 10 + blocks * perBlockMs + 3000;
    return ms / 1000;
}

}  // namespace

int main(int argc, char** argv) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return 2;
    const pid_t pumpPid = ::fork();
    if (pumpPid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        runPump(up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    std::string device;
    char c;
    while (::read(up[0], &c, 1) == 1 && c != '\n') device += c;

    QTemporaryDir home;
    ::setenv("HOME", QFile::encodeName(home.path()).constData(), 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    framework::TApplication application(argc, argv);
    framework::SetErrorPresenter([](const QString& m) { std::fprintf(stderr, "error: %s\n", qPrintable(m)); });
    application.CreateForm(Form1);
    if (!application.BuildForms()) return 2;

    QByteArray image(kImageSize, '\0');
    std::mt19937 random(7);
    for (char& b : image) b = static_cast<char>(random());
    QFile file(home.filePath(QStringLiteral("fw.bin")));
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size()) return 2;
    file.close();
    Form1->LoadImage(file.fileName());
    Form1->SerialPort1.SetDeviceName(QString::fromStdString(device));

    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Form1->CornerButton2->click();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;

    ::close(down[1]);
    int status = 0;
    ::waitpid(pumpPid, &status, 0);
    if (!Form1->Memo1->Text().endsWith(QLatin1String("Firmware updated")) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "upload failed:\n%s\n", qPrintable(Form1->Memo1->Text()));
        return 1;
    }
    const int blocks = kImageSize / 128 + 1;
    const double floor = floorSeconds(blocks);
    std::printf("upload blocks=%d wall_s=%.2f floor_s=%.2f ratio=%.3f cpu_s=%.2f cpu_share=%.1f%%\n", blocks, wall,
                floor, wall / floor, cpu, 100 * cpu / wall);
    return 0;
}
