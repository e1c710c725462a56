#include "rtl/Classes.h"

#include "rtl/SysUtils.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

TFileStream::TFileStream(const QString& fileName) : fileName_(fileName) {
    const QByteArray path = QFile::encodeName(fileName);
    do {
        fd_ = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0)
        throw FileOpenError(fileName, errno);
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
