#include "serial/SerialPort.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace serial {

namespace {

[[noreturn]] void RaiseSystemError(int errorCode) {
    throw EComError(rtl::SysErrorMessage(errorCode), errorCode);
}

// Calls again while a signal interrupts the call before it has done
// anything; only used for calls where that holds.
template <class Call>
auto RetryOnEintr(Call call) {
    decltype(call()) rc;
    do rc = call();
    while (rc == -1 && errno == EINTR);
    return rc;
}

speed_t SpeedOf(TSerialPort::TBaudRate rate) {
    switch (rate) {
    case TSerialPort::br300: return B300;
    case TSerialPort::br1200: return B1200;
    case TSerialPort::br2400: return B2400;
    case TSerialPort::br4800: return B4800;
    case TSerialPort::br9600: return B9600;
    case TSerialPort::br19200: return B19200;
    case TSerialPort::br38400: return B38400;
    case TSerialPort::br57600: return B57600;
    case TSerialPort::br115200: return B115200;
    case TSerialPort::brDefault: break;
    }
    return B0;
}

tcflag_t SizeOf(TSerialPort::TDataBits bits) {
    switch (bits) {
    case TSerialPort::db5: return CS5;
    case TSerialPort::db6: return CS6;
    case TSerialPort::db7: return CS7;
    case TSerialPort::db8:
    case TSerialPort::dbDefault: break;
    }
    return CS8;
}

// Raw mode: every byte value passes unchanged in both directions and a read
// returns at once with what is there. Flags not named here stay as found.
void MakeRaw(termios& t) {
    t.c_cflag |= CREAD;     // receive at all
    t.c_cflag &= ~(CLOCAL   // modem-control lines count
                   | HUPCL  // closing must not drop the lines: the port is cycled before every upload
#ifdef CRTSCTS
                   | CRTSCTS  // the pump has no RTS/CTS handshake
#endif
    );
    // BRKINT and IMAXBEL stay as found.
    t.c_iflag &= ~(IGNBRK    // a break still arrives as a byte
                   | IGNPAR  // bytes with framing errors are not dropped
                   | PARMRK  // 0xFF would be doubled
                   | INPCK   // no parity check on input
                   | ISTRIP  // keep the eighth bit
                   | INLCR | IGNCR | ICRNL  // 0x0A and 0x0D are data
                   | IXON | IXOFF | IXANY);  // 0x11 and 0x13 are data, not flow control
    t.c_oflag &= ~OPOST;  // every byte goes out as written
    t.c_lflag &= ~(ICANON                        // no line editing: bytes are readable at once
                   | ECHO | ECHOE | ECHOK | ECHONL  // nothing goes back to the pump
                   | ISIG                        // 0x03, 0x1A and the like are data, not signals
                   | IEXTEN                      // no literal-next or other extended characters
                   | NOFLSH);                    // the system's default flushing, moot without signals
    t.c_cc[VMIN] = 0;   // a read does not wait for a byte count
    t.c_cc[VTIME] = 0;  // nor for a timer
}

// Writes the four line values into t; the Default ones leave t as it is.
// Returns 0, or -1 with errno set.
int SetLineValues(termios& t, TSerialPort::TBaudRate baud, TSerialPort::TDataBits bits,
                  TSerialPort::TParity parity, TSerialPort::TStopBits stop) {
    if (baud != TSerialPort::brDefault) {
        const speed_t speed = SpeedOf(baud);
        if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return -1;
    }
    if (bits != TSerialPort::dbDefault) t.c_cflag = (t.c_cflag & ~CSIZE) | SizeOf(bits);
    switch (parity) {
    case TSerialPort::paNone: t.c_cflag &= ~(PARENB | PARODD); break;
    case TSerialPort::paOdd: t.c_cflag |= PARENB | PARODD; break;
    case TSerialPort::paEven: t.c_cflag = (t.c_cflag | PARENB) & ~PARODD; break;
    case TSerialPort::paDefault: break;
    }
    if (stop == TSerialPort::sb1) t.c_cflag &= ~CSTOPB;
    if (stop == TSerialPort::sb2) t.c_cflag |= CSTOPB;
    return 0;
}

// Reads the terminal settings, lets change() alter them and writes them
// back at once. Returns 0, or -1 with errno set; the device then keeps its
// settings. tcsetattr with TCSANOW does the same on a second call, so it
// may be repeated after a signal.
template <class Change>
int RewriteSettings(int fd, Change change) {
    termios t;
    if (::tcgetattr(fd, &t) != 0) return -1;
    if (change(t) != 0) return -1;
    return RetryOnEintr([&] { return ::tcsetattr(fd, TCSANOW, &t); });
}

}  // namespace

TSerialPort::~TSerialPort() {
    if (fd_ >= 0) ::close(fd_);
}

void TSerialPort::SetDeviceName(const QString& name) {
    if (name == deviceName_) return;
    if (Active()) throw EComError(QStringLiteral("Can't perform this operation on an open port"));
    deviceName_ = name;
}

void TSerialPort::SetBaudRate(TBaudRate value) {
    if (Active()) ApplyLineValues(value, dataBits_, parity_, stopBits_);
    baudRate_ = value;
}

void TSerialPort::SetDataBits(TDataBits value) {
    if (Active()) ApplyLineValues(baudRate_, value, parity_, stopBits_);
    dataBits_ = value;
}

void TSerialPort::SetParity(TParity value) {
    if (Active()) ApplyLineValues(baudRate_, dataBits_, value, stopBits_);
    parity_ = value;
}

void TSerialPort::SetStopBits(TStopBits value) {
    if (Active()) ApplyLineValues(baudRate_, dataBits_, parity_, value);
    stopBits_ = value;
}

void TSerialPort::SetActive(bool value) {
    if (value == Active()) return;
    if (value)
        Open();
    else
        Close();
}

void TSerialPort::WriteAnsiString(const QByteArray& data) { WriteBytes(data.constData(), data.size()); }

void TSerialPort::WriteByte(quint8 value) {
    const char byte = static_cast<char>(value);
    WriteBytes(&byte, 1);
}

int TSerialPort::InputCount() {
    RequireOpen();
    int count = 0;
    if (RetryOnEintr([&] { return ::ioctl(fd_, FIONREAD, &count); }) != 0) RaiseSystemError(errno);
    return count;
}

QByteArray TSerialPort::ReadAnsiString() {
    const int count = InputCount();
    if (count == 0) return {};
    QByteArray data(count, Qt::Uninitialized);
    // An interrupted read has taken nothing, so it may be repeated.
    const ssize_t got = RetryOnEintr([&] { return ::read(fd_, data.data(), static_cast<size_t>(count)); });
    if (got < 0) RaiseSystemError(errno);
    if (got < count)
        throw EComError(QStringLiteral("Read returned %1 instead of %2 bytes").arg(got).arg(count));
    return data;
}

void TSerialPort::Open() {
    // The system would end the path at the NUL and open another device.
    if (deviceName_.contains(QChar(0)))
        throw EComError(QStringLiteral("Cannot open \"%1\": the device path holds a NUL character")
                            .arg(QString(deviceName_).replace(QChar(0), QStringLiteral("\\0"))));
    const QByteArray path = deviceName_.toUtf8();
    // Non-blocking, so open never waits for the modem lines; an interrupted
    // open has opened nothing and may be repeated.
    const int fd = RetryOnEintr([&] { return ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) RaiseSystemError(errno);
    const bool configured =
        RetryOnEintr([&] { return ::tcflush(fd, TCIOFLUSH); }) == 0 &&
        RewriteSettings(fd, [this](termios& t) {
            MakeRaw(t);
            return SetLineValues(t, baudRate_, dataBits_, parity_, stopBits_);
        }) == 0;
    if (!configured) {
        const int errorCode = errno;
        ::close(fd);
        RaiseSystemError(errorCode);
    }
    fd_ = fd;
}

void TSerialPort::Close() {
    const int fd = std::exchange(fd_, -1);
    // Not repeated on EINTR: the descriptor is gone even then, and a second
    // close could hit one that another thread has just been given.
    if (::close(fd) != 0) RaiseSystemError(errno);
}

void TSerialPort::RequireOpen() const {
    if (!Active()) throw EComError(QStringLiteral("Can't perform this operation on a closed port"));
}

void TSerialPort::ApplyLineValues(TBaudRate baud, TDataBits bits, TParity parity, TStopBits stop) {
    const int rc = RewriteSettings(fd_, [&](termios& t) { return SetLineValues(t, baud, bits, parity, stop); });
    if (rc != 0) RaiseSystemError(errno);
}

void TSerialPort::WriteBytes(const char* data, qsizetype count) {
    RequireOpen();
    if (count == 0) return;
    // An interrupted write has sent nothing, so it may be repeated.
    const ssize_t sent = RetryOnEintr([&] { return ::write(fd_, data, static_cast<size_t>(count)); });
    if (sent < 0) RaiseSystemError(errno);
    if (sent < count) throw EComError(QStringLiteral("Write sent %1 instead of %2 bytes").arg(sent).arg(count));
}

}  // namespace serial
