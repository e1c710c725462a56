#include "serial/SerialPort.h"

#include "pump/SimPump.h"
#include "support/Child.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

using serial::EComError;
using serial::TSerialPort;
using namespace std::chrono_literals;

// This program's own tcgetattr and tcsetattr stand before the C library's
// for every caller in it, the serial component included, so a test can see
// the settings where they reach the system. They pass every call on unless
// a SettingsSpy lives.
#ifdef __GLIBC__
#define LIBC_NOEXCEPT noexcept
#else
#define LIBC_NOEXCEPT
#endif

namespace {

// While one lives, the program's tcgetattr gives the settings it was made
// with, and its tcsetattr keeps what it is given instead of passing it on.
class SettingsSpy {
public:
    explicit SettingsSpy(const termios& given) : given(given) { active = this; }
    ~SettingsSpy() { active = nullptr; }
    SettingsSpy(const SettingsSpy&) = delete;
    SettingsSpy& operator=(const SettingsSpy&) = delete;

    static inline SettingsSpy* active = nullptr;
    const termios given;
    std::optional<termios> written;
};

template <class F>
F* nextDefinition(const char* name) {
    return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int tcgetattr(int fd, termios* t) LIBC_NOEXCEPT {
    if (const SettingsSpy* spy = SettingsSpy::active) {
        *t = spy->given;
        return 0;
    }
    static auto* const next = nextDefinition<int(int, termios*)>("tcgetattr");
    return next(fd, t);
}

extern "C" int tcsetattr(int fd, int action, const termios* t) LIBC_NOEXCEPT {
    if (SettingsSpy* spy = SettingsSpy::active) {
        spy->written = *t;
        return 0;
    }
    static auto* const next = nextDefinition<int(int, int, const termios*)>("tcsetattr");
    return next(fd, action, t);
}

namespace {

const QString kClosedPort = QStringLiteral("Can't perform this operation on a closed port");
const QString kOpenPort = QStringLiteral("Can't perform this operation on an open port");

// A Linux pseudo-terminal keeps CS8, CREAD and no parity bit whatever it is
// told, and tcsetattr then fails with EINVAL; tests leave these bits alone.
#ifdef __linux__
constexpr tcflag_t kPtyFixedCflags = CSIZE | CREAD | PARENB;
#else
constexpr tcflag_t kPtyFixedCflags = 0;
#endif

// Parameters show by name in test listings.
template <class Param>
    requires requires(Param p) { p.name; }
void PrintTo(const Param& p, std::ostream* os) {
    *os << p.name;
}

// A bare pseudo-terminal left in the system's cooked defaults. The test
// plays the far end on the master and looks at the line settings through
// its own slave descriptor, which shares them with the port's.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path = ::ttyname(slave);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    termios settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave, &t), 0);
        return t;
    }
};

std::string allByteValues() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0) << std::strerror(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Up to count bytes from fd, giving up after a generous time.
std::string readFd(int fd, size_t count, std::chrono::milliseconds timeout = 5s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A pseudo-terminal hands bytes over asynchronously; wait until pred holds.
bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

QByteArray readPort(TSerialPort& port, qsizetype count) {
    QByteArray got;
    eventually([&] {
        got += port.ReadAnsiString();
        return got.size() >= count;
    });
    return got;
}

int queuedAt(int fd) {
    int count = -1;
    ::ioctl(fd, FIONREAD, &count);
    return count;
}

// The descriptor the next open would get: a leaked one shows as a change.
int lowestFreeFd() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

void openOn(TSerialPort& port, const std::string& path) {
    port.SetDeviceName(QString::fromStdString(path));
    port.SetBaudRate(TSerialPort::br19200);
    port.SetDataBits(TSerialPort::db8);
    port.SetParity(TSerialPort::paNone);
    port.SetStopBits(TSerialPort::sb1);
    port.SetActive(true);
}

void expectComError(const std::function<void()>& call, const QString& message, int code) {
    try {
        call();
        ADD_FAILURE() << "no EComError, expected: " << message.toStdString();
    } catch (const EComError& e) {
        EXPECT_EQ(e.Message(), message);
        EXPECT_EQ(e.ErrorCode(), code);
    }
}

TEST(SerialPort, CallsOnClosedPortAreRefused) {
    Pty pty;
    TSerialPort port;
    // Opened and closed again, so a descriptor kept by mistake would be used.
    openOn(port, pty.path);
    port.SetActive(false);
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"WriteAnsiString", [&] { port.WriteAnsiString("#100\r"); }},
        {"WriteAnsiString empty", [&] { port.WriteAnsiString(""); }},
        {"WriteByte", [&] { port.WriteByte(0x7B); }},
        {"InputCount", [&] { port.InputCount(); }},
        {"ReadAnsiString", [&] { port.ReadAnsiString(); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        expectComError(call, kClosedPort, 0);
        EXPECT_FALSE(port.Active());
    }
}

TEST(SerialPort, DeviceNameOnClosedPortIsStored) {
    TSerialPort port;
    for (const QString& name : {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/no/such/device"), QString()}) {
        port.SetDeviceName(name);
        EXPECT_EQ(port.DeviceName(), name);
    }
}

TEST(SerialPort, DeviceNameOnOpenPort) {
    Pty pty;
    TSerialPort port;
    openOn(port, pty.path);
    const QString path = QString::fromStdString(pty.path);

    port.SetDeviceName(path);
    EXPECT_TRUE(port.Active());

    for (const QString& other : {path.toUpper(), QStringLiteral("/dev/null"), QString()}) {
        SCOPED_TRACE(other.toStdString());
        expectComError([&] { port.SetDeviceName(other); }, kOpenPort, 0);
        EXPECT_EQ(port.DeviceName(), path);
        EXPECT_TRUE(port.Active());
    }
    port.WriteByte('!');
    EXPECT_EQ(readFd(pty.master, 1), "!");
}

struct OpenFailure {
    const char* name;
    std::function<std::string(const testsupport::TempDir&)> path;
    int error;
};

class SerialPortOpenFailure : public testing::TestWithParam<OpenFailure> {};

TEST_P(SerialPortOpenFailure, RaisesSystemTextAndStaysClosed) {
    testsupport::TempDir dir;
    const std::string path = GetParam().path(dir);
    TSerialPort port;
    port.SetDeviceName(QString::fromStdString(path));
    port.SetBaudRate(TSerialPort::br19200);
    port.SetStopBits(TSerialPort::sb2);
    const int freeFd = lowestFreeFd();

    expectComError([&] { port.SetActive(true); }, rtl::SysErrorMessage(GetParam().error), GetParam().error);

    EXPECT_FALSE(port.Active());
    EXPECT_EQ(port.DeviceName().toStdString(), path);
    EXPECT_EQ(port.BaudRate(), TSerialPort::br19200);
    EXPECT_EQ(port.StopBits(), TSerialPort::sb2);
    EXPECT_EQ(lowestFreeFd(), freeFd) << "the device was left open";
}

const OpenFailure kOpenFailures[] = {
    {"MissingDevice", [](const auto& dir) { return dir.file("no/such/device"); }, ENOENT},
    {"EmptyPath", [](const auto&) { return std::string(); }, ENOENT},
    {"Folder", [](const auto& dir) { return dir.mkdir("folder"); }, EISDIR},
    // Opens, but is no terminal: flushing or reading its settings fails.
    {"RegularFile", [](const auto& dir) { return dir.write("firmware.bin", "\x7B"); }, ENOTTY},
};

INSTANTIATE_TEST_SUITE_P(Paths, SerialPortOpenFailure, testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialPort, PathWithNulIsRefusedBeforeOpening) {
    // The part before the NUL names a device that opens: the system would
    // have stopped reading the path there.
    Pty pty;
    const QString path = QString::fromStdString(pty.path) + QChar(0) + QStringLiteral("/not/this");
    TSerialPort port;
    port.SetDeviceName(path);
    const int freeFd = lowestFreeFd();
    expectComError([&] { port.SetActive(true); },
                   "Cannot open \"" + QString::fromStdString(pty.path) +
                       "\\0/not/this\": the device path holds a NUL character",
                   0);
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(port.DeviceName(), path);
    EXPECT_EQ(lowestFreeFd(), freeFd) << "a device was opened";
}

// Root ignores permissions and exclusive mode, so the open runs in a child
// as an unprivileged user.
struct RefusedDevice {
    const char* name;
    std::function<void(const Pty&)> prepare;
    int error;
};

class SerialPortRefused : public testing::TestWithParam<RefusedDevice> {};

TEST_P(SerialPortRefused, RaisesSystemTextAndStaysClosed) {
    SKIP_WITHOUT_UNPRIVILEGED_CHILD();
    Pty pty;
    GetParam().prepare(pty);
    const auto result = testsupport::runInChild(
        [&](const auto& report) {
            TSerialPort port;
            port.SetDeviceName(QString::fromStdString(pty.path));
            try {
                port.SetActive(true);
                report("opened");
            } catch (const EComError& e) {
                report(std::to_string(e.ErrorCode()) + " " + e.Message().toStdString());
            }
            return port.Active() ? 1 : 0;
        },
        true);
    EXPECT_EQ(result.exitCode, 0) << "the port is open";
    EXPECT_EQ(result.output, std::to_string(GetParam().error) + " " + rtl::SysErrorMessage(GetParam().error).toStdString());
}

const RefusedDevice kRefusedDevices[] = {
    {"AccessDenied", [](const Pty& pty) { ASSERT_EQ(::chmod(pty.path.c_str(), 0), 0); }, EACCES},
    {"Busy",
     [](const Pty& pty) {
         ASSERT_EQ(::chmod(pty.path.c_str(), 0666), 0);
         ASSERT_EQ(::ioctl(pty.slave, TIOCEXCL), 0);
     },
     EBUSY},
};

INSTANTIATE_TEST_SUITE_P(Devices, SerialPortRefused, testing::ValuesIn(kRefusedDevices),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialPort, OpenDiscardsWhatTheDeviceHeld) {
    Pty pty;
    writeAll(pty.master, "stale\n");  // a whole line: the device is still in canonical mode
    ASSERT_TRUE(eventually([&] { return queuedAt(pty.slave) == 6; }));

    TSerialPort port;
    openOn(port, pty.path);
    EXPECT_EQ(port.InputCount(), 0);
    writeAll(pty.master, "\x15");
    EXPECT_EQ(readPort(port, 1), "\x15");
}

TEST(SerialPort, SetActiveOnOpenPortKeepsQueuedBytes) {
    Pty pty;
    TSerialPort port;
    openOn(port, pty.path);
    writeAll(pty.master, "Resetting...\r\n");
    ASSERT_TRUE(eventually([&] { return port.InputCount() == 14; }));

    port.SetActive(true);

    EXPECT_TRUE(port.Active());
    EXPECT_EQ(port.ReadAnsiString(), "Resetting...\r\n");
    EXPECT_EQ(port.ReadAnsiString(), "");
}

TEST(SerialPort, CloseReleasesTheDevice) {
    Pty pty;
    const int freeFd = lowestFreeFd();
    {
        TSerialPort port;
        openOn(port, pty.path);
        port.SetActive(false);
        EXPECT_FALSE(port.Active());
        EXPECT_EQ(lowestFreeFd(), freeFd);
        port.SetActive(false);

        port.SetActive(true);
        port.WriteByte(0x7B);
        EXPECT_EQ(readFd(pty.master, 1), "\x7B");
    }
    EXPECT_EQ(lowestFreeFd(), freeFd) << "the destructor left the device open";
}

// Every flag the open decides on, with the state it must leave. The device
// starts with each in the opposite state; flags to keep as found start set.
enum class Want { Clear, Set, Kept };

struct Flag {
    const char* name;
    tcflag_t termios::*field;
    tcflag_t bit;
    Want want;
};

const Flag kFlags[] = {
    {"CREAD", &termios::c_cflag, CREAD, Want::Set},
    {"CLOCAL", &termios::c_cflag, CLOCAL, Want::Clear},
    {"HUPCL", &termios::c_cflag, HUPCL, Want::Clear},
    {"CRTSCTS", &termios::c_cflag, CRTSCTS, Want::Clear},
    {"PARENB", &termios::c_cflag, PARENB, Want::Clear},
    {"PARODD", &termios::c_cflag, PARODD, Want::Clear},
    {"CSTOPB", &termios::c_cflag, CSTOPB, Want::Clear},
    {"IGNBRK", &termios::c_iflag, IGNBRK, Want::Clear},
    {"IGNPAR", &termios::c_iflag, IGNPAR, Want::Clear},
    {"PARMRK", &termios::c_iflag, PARMRK, Want::Clear},
    {"INPCK", &termios::c_iflag, INPCK, Want::Clear},
    {"ISTRIP", &termios::c_iflag, ISTRIP, Want::Clear},
    {"INLCR", &termios::c_iflag, INLCR, Want::Clear},
    {"IGNCR", &termios::c_iflag, IGNCR, Want::Clear},
    {"ICRNL", &termios::c_iflag, ICRNL, Want::Clear},
    {"IXON", &termios::c_iflag, IXON, Want::Clear},
    {"IXOFF", &termios::c_iflag, IXOFF, Want::Clear},
    {"IXANY", &termios::c_iflag, IXANY, Want::Clear},
    {"BRKINT", &termios::c_iflag, BRKINT, Want::Kept},
    {"IMAXBEL", &termios::c_iflag, IMAXBEL, Want::Kept},
    {"OPOST", &termios::c_oflag, OPOST, Want::Clear},
    {"ONLCR", &termios::c_oflag, ONLCR, Want::Kept},
    {"ICANON", &termios::c_lflag, ICANON, Want::Clear},
    {"ECHO", &termios::c_lflag, ECHO, Want::Clear},
    {"ECHOE", &termios::c_lflag, ECHOE, Want::Clear},
    {"ECHOK", &termios::c_lflag, ECHOK, Want::Clear},
    {"ECHONL", &termios::c_lflag, ECHONL, Want::Clear},
    {"ISIG", &termios::c_lflag, ISIG, Want::Clear},
    {"IEXTEN", &termios::c_lflag, IEXTEN, Want::Clear},
    {"NOFLSH", &termios::c_lflag, NOFLSH, Want::Clear},
    {"ECHOCTL", &termios::c_lflag, ECHOCTL, Want::Kept},
    {"ECHOKE", &termios::c_lflag, ECHOKE, Want::Kept},
};

// Every flag of kFlags the other way round, 7 data bits, 2400 baud, and
// special characters of which the open sets two and keeps the others.
termios oppositeOf(termios t) {
    for (const Flag& f : kFlags) {
        if (f.want == Want::Set)
            t.*f.field &= ~f.bit;
        else
            t.*f.field |= f.bit;
    }
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 7;
    t.c_cc[VINTR] = 0x05;
    t.c_cc[VEOF] = 0x1A;
    ::cfsetispeed(&t, B2400);
    ::cfsetospeed(&t, B2400);
    return t;
}

void expectOpenedLine(const termios& after) {
    for (const Flag& f : kFlags) EXPECT_EQ((after.*f.field & f.bit) != 0, f.want != Want::Clear) << f.name;
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(::cfgetispeed(&after), static_cast<speed_t>(B19200));
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B19200));
    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    EXPECT_EQ(after.c_cc[VINTR], 0x05);
    EXPECT_EQ(after.c_cc[VEOF], 0x1A);
}

TEST(SerialPort, OpenAppliesTheLineSettings) {
    Pty pty;
    termios before = oppositeOf(pty.settings());
    before.c_cflag = (before.c_cflag & ~kPtyFixedCflags) | (pty.settings().c_cflag & kPtyFixedCflags);
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);

    TSerialPort port;
    openOn(port, pty.path);
    expectOpenedLine(pty.settings());
}

// The same where the settings reach the system, so that the bits a Linux
// pseudo-terminal keeps whatever it is told count too: the receiver, the
// character size and the parity.
TEST(SerialPort, OpenHandsTheSystemTheLineSettings) {
    Pty pty;
    const termios before = oppositeOf(pty.settings());
    ASSERT_TRUE(before.c_cflag & PARENB);
    ASSERT_FALSE(before.c_cflag & CREAD);
    SettingsSpy spy(before);
    TSerialPort port;
    openOn(port, pty.path);
    ASSERT_TRUE(spy.written) << "the open wrote no settings";
    expectOpenedLine(*spy.written);
}

// One line value, set before the open or while the port is open, on devices
// that start from two opposite settings. Default values must leave the
// device's setting as it was.
struct LineValue {
    const char* name;
    std::function<void(TSerialPort&)> set;
    std::function<bool(const termios& after, const termios& before)> holds;
};

bool speedIs(const termios& t, speed_t speed) { return ::cfgetispeed(&t) == speed && ::cfgetospeed(&t) == speed; }
bool cflag(const termios& t, tcflag_t bit) { return (t.c_cflag & bit) != 0; }

LineValue baud(const char* name, TSerialPort::TBaudRate rate, speed_t speed) {
    return {name, [rate](TSerialPort& p) { p.SetBaudRate(rate); },
            [speed](const termios& t, const termios&) { return speedIs(t, speed); }};
}

const LineValue kLineValues[] = {
    baud("br300", TSerialPort::br300, B300),
    baud("br1200", TSerialPort::br1200, B1200),
    baud("br2400", TSerialPort::br2400, B2400),
    baud("br4800", TSerialPort::br4800, B4800),
    baud("br9600", TSerialPort::br9600, B9600),
    baud("br19200", TSerialPort::br19200, B19200),
    baud("br38400", TSerialPort::br38400, B38400),
    baud("br57600", TSerialPort::br57600, B57600),
    baud("br115200", TSerialPort::br115200, B115200),
    {"brDefault", [](TSerialPort& p) { p.SetBaudRate(TSerialPort::brDefault); },
     [](const termios& t, const termios& b) { return speedIs(t, ::cfgetospeed(&b)); }},
    {"sb1", [](TSerialPort& p) { p.SetStopBits(TSerialPort::sb1); },
     [](const termios& t, const termios&) { return !cflag(t, CSTOPB); }},
    {"sb2", [](TSerialPort& p) { p.SetStopBits(TSerialPort::sb2); },
     [](const termios& t, const termios&) { return cflag(t, CSTOPB); }},
    {"sbDefault", [](TSerialPort& p) { p.SetStopBits(TSerialPort::sbDefault); },
     [](const termios& t, const termios& b) { return cflag(t, CSTOPB) == cflag(b, CSTOPB); }},
#ifndef __linux__
    {"paOdd", [](TSerialPort& p) { p.SetParity(TSerialPort::paOdd); },
     [](const termios& t, const termios&) { return cflag(t, PARENB) && cflag(t, PARODD); }},
    {"paEven", [](TSerialPort& p) { p.SetParity(TSerialPort::paEven); },
     [](const termios& t, const termios&) { return cflag(t, PARENB) && !cflag(t, PARODD); }},
#endif
    {"paNone", [](TSerialPort& p) { p.SetParity(TSerialPort::paNone); },
     [](const termios& t, const termios&) { return !cflag(t, PARENB) && !cflag(t, PARODD); }},
    {"paDefault", [](TSerialPort& p) { p.SetParity(TSerialPort::paDefault); },
     [](const termios& t, const termios& b) { return cflag(t, PARODD) == cflag(b, PARODD); }},
#ifndef __linux__
    {"db5", [](TSerialPort& p) { p.SetDataBits(TSerialPort::db5); },
     [](const termios& t, const termios&) { return (t.c_cflag & CSIZE) == CS5; }},
    {"db6", [](TSerialPort& p) { p.SetDataBits(TSerialPort::db6); },
     [](const termios& t, const termios&) { return (t.c_cflag & CSIZE) == CS6; }},
    {"db7", [](TSerialPort& p) { p.SetDataBits(TSerialPort::db7); },
     [](const termios& t, const termios&) { return (t.c_cflag & CSIZE) == CS7; }},
    {"db8", [](TSerialPort& p) { p.SetDataBits(TSerialPort::db8); },
     [](const termios& t, const termios&) { return (t.c_cflag & CSIZE) == CS8; }},
    {"dbDefault", [](TSerialPort& p) { p.SetDataBits(TSerialPort::dbDefault); },
     [](const termios& t, const termios& b) { return (t.c_cflag & CSIZE) == (b.c_cflag & CSIZE); }},
#endif
};

class SerialPortLineValue : public testing::TestWithParam<LineValue> {};

TEST_P(SerialPortLineValue, AppliedAtOpenAndWhileOpen) {
    struct Start {
        speed_t speed;
        tcflag_t set, cleared;
    };
    const Start starts[] = {{B2400, CSTOPB | PARENB | PARODD | CS6, CSIZE}, {B57600, CS5, CSTOPB | PARENB | PARODD | CSIZE}};
    for (const Start& start : starts) {
        for (const bool whileOpen : {false, true}) {
            SCOPED_TRACE(testing::Message() << "speed " << start.speed << (whileOpen ? ", while open" : ", at open"));
            Pty pty;
            termios before = pty.settings();
            before.c_cflag = (before.c_cflag & ~(start.cleared & ~kPtyFixedCflags)) | (start.set & ~kPtyFixedCflags);
            ::cfsetispeed(&before, start.speed);
            ::cfsetospeed(&before, start.speed);
            ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);
            before = pty.settings();

            TSerialPort port;
            port.SetDeviceName(QString::fromStdString(pty.path));
            if (whileOpen) port.SetActive(true);
            GetParam().set(port);
            if (!whileOpen) port.SetActive(true);

            EXPECT_TRUE(GetParam().holds(pty.settings(), before));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SerialPortLineValue, testing::ValuesIn(kLineValues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialPort, EveryByteValuePassesUnchangedBothWays) {
    Pty pty;  // cooked: every translation the port must switch off is on
    TSerialPort port;
    openOn(port, pty.path);
    const std::string all = allByteValues();

    writeAll(pty.master, all);
    EXPECT_EQ(readPort(port, 256).toStdString(), all);

    port.WriteAnsiString(QByteArray::fromStdString(all));
    EXPECT_EQ(readFd(pty.master, 256), all);

    for (int b = 0; b < 256; ++b) port.WriteByte(static_cast<quint8>(b));
    EXPECT_EQ(readFd(pty.master, 256), all);
}

TEST(SerialPort, EmptyWriteSendsNothing) {
    Pty pty;
    TSerialPort port;
    openOn(port, pty.path);
    port.WriteAnsiString(QByteArray());
    port.WriteAnsiString("");
    port.WriteByte(0x04);
    EXPECT_EQ(readFd(pty.master, 1), "\x04");
}

TEST(SerialPort, WriteIntoFullQueue) {
    Pty pty;  // nobody reads the master, so the device's queue fills up
    TSerialPort port;
    openOn(port, pty.path);
    const qsizetype size = 1 << 20;
    size_t sent = 0;
    try {
        port.WriteAnsiString(QByteArray(size, '\x55'));
        FAIL() << "the whole megabyte was taken";
    } catch (const EComError& e) {
        const std::string message = e.Message().toStdString();
        ASSERT_EQ(std::sscanf(message.c_str(), "Write sent %zu", &sent), 1) << message;
        EXPECT_EQ(message, "Write sent " + std::to_string(sent) + " instead of 1048576 bytes");
        EXPECT_GT(sent, 0u);
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    // The system may still make room for a few bytes before it refuses.
    size_t more = 0;
    for (bool full = false; !full && more < size;) {
        try {
            port.WriteByte(0x06);
            ++more;
        } catch (const EComError& e) {
            EXPECT_EQ(e.ErrorCode(), EAGAIN);
            EXPECT_EQ(e.Message(), rtl::SysErrorMessage(EAGAIN));
            full = true;
        }
    }
    EXPECT_TRUE(port.Active());

    const std::string expected = std::string(sent, '\x55') + std::string(more, '\x06');
    EXPECT_EQ(readFd(pty.master, expected.size()), expected);
    EXPECT_EQ(readFd(pty.master, 1, 200ms), "") << "more was sent than reported";
}

// What the program sees of a device that goes away while open, line by
// line: how each call failed, and whether the port is open.
std::string callsOnAVanishedDevice() {
    sim::SimPump pump;
    TSerialPort port;
    openOn(port, pump.devicePath());
    pump.vanish();
    // The error number, when the message is the system's text for it.
    const auto errorOf = [](const std::function<void()>& call) -> std::string {
        try {
            call();
            return "none";
        } catch (const EComError& e) {
            if (e.Message() != rtl::SysErrorMessage(e.ErrorCode())) return "\"" + e.Message().toStdString() + "\"";
            return e.ErrorCode() == EIO ? "EIO" : e.ErrorCode() != 0 ? "system error" : "0";
        }
    };
    std::string seen = "write: " + errorOf([&] { port.WriteByte(0x7B); }) + "\n";
    seen += "read: " + errorOf([&] { port.ReadAnsiString(); }) + "\n";
    seen += port.Active() ? "open\n" : "closed\n";
    port.SetActive(false);
    seen += port.Active() ? "open\n" : "closed\n";
    return seen;
}

// Also from a process that leads a session of its own with no terminal, as
// a program started from the desktop does: the device must not become its
// controlling terminal, whose hang-up would kill it.
class SerialPortVanished : public testing::TestWithParam<bool> {};

TEST_P(SerialPortVanished, FailsWriteAndReadAndCloses) {
    std::string seen;
    if (GetParam()) {
        const auto result = testsupport::runInChild(
            [](const auto& report) {
                if (::setsid() < 0) return 1;
                report(callsOnAVanishedDevice());
                return 0;
            },
            false);
        EXPECT_EQ(result.exitCode, 0) << "the child did not survive";
        seen = result.output;
    } else {
        seen = callsOnAVanishedDevice();
    }
#ifdef __linux__
    // A hung-up terminal answers even the count of waiting bytes with EIO.
    EXPECT_EQ(seen, "write: EIO\nread: EIO\nopen\nclosed\n");
#else
    // Elsewhere the write fails with the system's text; the count may just
    // report none waiting.
    EXPECT_TRUE(seen.starts_with("write: EIO\n") || seen.starts_with("write: system error\n")) << seen;
    EXPECT_TRUE(seen.ends_with("open\nclosed\n")) << seen;
#endif
}

INSTANTIATE_TEST_SUITE_P(Processes, SerialPortVanished, testing::Bool(),
                         [](const auto& info) { return info.param ? "sessionLeader" : "testProcess"; });

}  // namespace
