#include "rtl/Classes.h"

#include "rtl/SysUtils.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

namespace {

// Why an opened entry cannot be read as a file of known size; empty when it can.
QString notAFile(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        // A device counts when it has an end to seek to; /dev/zero and
        // the like have none and would read forever.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end > 0 && ::lseek(fd, 0, SEEK_SET) == 0) return {};
        return QStringLiteral("It is a device without a size");
    }
    if (S_ISDIR(st.st_mode)) return QStringLiteral("It is a folder");
    if (S_ISFIFO(st.st_mode)) return QStringLiteral("It is a named pipe");
    if (S_ISSOCK(st.st_mode)) return QStringLiteral("It is a socket");
    return QStringLiteral("It is not a file");
}

EFOpenError notAFileError(const QString& fileName, const QString& why) {
    return EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(ExpandFileName(fileName), why));
}

}  // namespace

TFileStream::TFileStream(const QString& fileName) : fileName_(fileName) {
    const QByteArray path = QFile::encodeName(fileName);
    // Non-blocking, so that a named pipe without a writer or a terminal
    // waiting for its carrier cannot hold the caller in the open.
    struct stat st {};
    const int fd = OpenForReadNoWait(path, st);
    if (fd < 0) {
        const int err = errno;
        // A socket cannot be opened at all; say what it is rather than the
        // system's "No such device or address" (Linux) or "not supported" (macOS).
        if ((err == ENXIO || err == EOPNOTSUPP) && ::stat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode))
            throw notAFileError(fileName, QStringLiteral("It is a socket"));
        throw FileOpenError(fileName, err);
    }
    const QString why = notAFile(fd, st);
    if (!why.isEmpty()) {
        ::close(fd);
        throw notAFileError(fileName, why);
    }
    // Reads of a file or a device with a size may wait as usual.
    ClearNoWait(fd);
    fd_ = fd;
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

qint64 TFileStream::Size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return st.st_size;
    // A device: its size is where a seek to the end lands.
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (here < 0) return 0;
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    ::lseek(fd_, here, SEEK_SET);
    return end < 0 ? 0 : end;
}

qint64 TFileStream::Position() const { return position_; }

qint64 TFileStream::Read(void* buffer, qint64 count) {
    auto* p = static_cast<char*>(buffer);
    qint64 done = 0;
    while (done < count) {
        // Linux moves at most about 2 GiB in one call; ask in pieces below that.
        const size_t chunk = static_cast<size_t>(qMin<qint64>(count - done, qint64(1) << 30));
        const ssize_t n = ::read(fd_, p + done, chunk);
        if (n > 0) {
            done += n;
        } else if (n == 0) {
            break;  // end of file
        } else if (errno != EINTR) {
            break;  // a read error ends the request with what was delivered
        }
    }
    position_ += done;
    return done;
}

}  // namespace rtl
