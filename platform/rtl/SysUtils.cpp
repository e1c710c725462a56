/*
 * Turns error numbers into message text and file-open errors, expands relative file names, and
 * opens files for reading without waiting. SysErrorMessage asks strerror_r and falls back to a hex
 * number; FileOpenError joins that text with ExpandFileName's full path. OpenForReadNoWait opens
 * and fstats a file, and ClearNoWait then lets reads on it wait.
 */
#include "rtl/SysUtils.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace rtl {

namespace {

// strerror_r comes in two flavours; overloads pick whichever libc provides.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// The GNU form returns the text itself, which need not be buf.
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }

bool isUnknown(const char* text, int errorCode) {
    if (text == nullptr || *text == '\0') return true;
    // glibc and macOS both answer unknown numbers with "Unknown error ...".
    return errorCode != 0 && std::strncmp(text, "Unknown error", 13) == 0;
}

}  // namespace

QString SysErrorMessage(int errorCode) {
    char buf[256] = {};
    const char* text = pick(strerror_r(errorCode, buf, sizeof buf), buf);
    // The hex is padded to four characters: 255 gives "System error:   FF", and -1 becomes
    // FFFFFFFF through the unsigned cast.
    if (isUnknown(text, errorCode))
        return QStringLiteral("System error: %1")
            .arg(QString::number(static_cast<unsigned>(errorCode), 16).toUpper(), 4, QLatin1Char(' '));
    return QString::fromLocal8Bit(text);
}

EFOpenError FileOpenError(const QString& fileName, int errorCode) {
    return EFOpenError(
        QStringLiteral("Cannot open file \"%1\". %2").arg(ExpandFileName(fileName), SysErrorMessage(errorCode)));
}

int OpenForReadNoWait(const QByteArray& path, struct stat& st) {
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) {
        // Saved because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool ClearNoWait(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Every other status flag is kept.
    return flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

QString ExpandFileName(const QString& fileName) {
    if (fileName.startsWith(QLatin1Char('/'))) return fileName;
    QString cwd = QDir::currentPath();
    // A root folder "/" already ends in a slash, so "a.ini" becomes "/a.ini", not "//a.ini".
    if (!cwd.endsWith(QLatin1Char('/'))) cwd += QLatin1Char('/');
    return cwd + fileName;
}

}  // namespace rtl
