// Reads and rewrites a 50 MB configuration file of short lines the way
// start-up and Apply do, and prints one line of figures.
#include "rtl/IniFiles.h"
#include "rtl/SysUtils.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr qsizetype kFileSize = 50 * 1000 * 1000;

// The program's section first, then sections of sixteen short entries each.
QByteArray makeFile() {
    QByteArray bytes("[DOSER]\nCOM=/dev/cu.bench\n");
    bytes.reserve(kFileSize + 64);
    for (int section = 0; bytes.size() < kFileSize; ++section) {
        bytes += "[s" + QByteArray::number(section) + "]\n";
        for (int k = 0; k < 16; ++k) bytes += "k" + QByteArray::number(k, 16) + "=v\n";
    }
    return bytes;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
    QTemporaryDir home;
    const QString path = home.filePath(QStringLiteral("zelvdev.conf"));
    qsizetype size = 0;
    {
        const QByteArray bytes = makeFile();
        size = bytes.size();
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != size) return 2;
    }

    try {
        // Start-up: one object, the key read twice with two defaults.
        auto start = std::chrono::steady_clock::now();
        QString device, box;
        {
            rtl::TIniFile ini(path);
            device = ini.ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), QStringLiteral("a"));
            box = ini.ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), QStringLiteral("b"));
        }
        const double read = seconds(start);

        // Apply: a fresh object, one write, the whole file written back.
        start = std::chrono::steady_clock::now();
        {
            rtl::TIniFile ini(path);
            ini.WriteString(QStringLiteral("DOSER"), QStringLiteral("COM"), QStringLiteral("/dev/cu.other"));
            ini.UpdateFile();
        }
        const double write = seconds(start);

        if (device != QLatin1String("/dev/cu.bench") || box != device ||
            rtl::TIniFile(path).ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), QString()) !=
                QLatin1String("/dev/cu.other")) {
            std::fprintf(stderr, "config: the file did not read back as written\n");
            return 1;
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("config bytes=%lld read_s=%.2f write_s=%.2f peak_rss_mb=%.0f\n", static_cast<long long>(size),
                    read, write, usage.ru_maxrss / 1024.0);
    } catch (const rtl::Exception& e) {
        std::fprintf(stderr, "config: %s: %s\n", e.ClassName(), e.what());
        return 1;
    }
    return 0;
}
