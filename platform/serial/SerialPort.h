#pragma once
// The serial component: one POSIX terminal device, opened non-blocking and
// in raw mode. It has no thread, timer or event; received bytes wait in the
// system's queue until the program reads them.

#include "rtl/SysUtils.h"

#include <QByteArray>
#include <QString>

namespace serial {

// Every failure of the component. ErrorCode() is the errno of the failed
// system call, or 0 when one of the component's own checks refused the call.
class EComError : public rtl::Exception {
public:
    explicit EComError(QString message, int errorCode = 0)
        : Exception(std::move(message)), errorCode_(errorCode) {}
    int ErrorCode() const { return errorCode_; }
    const char* ClassName() const override { return "EComError"; }

private:
    int errorCode_;
};

class TSerialPort {
public:
    // The "Default" values leave the device's own setting as found.
    enum TBaudRate { brDefault, br300, br1200, br2400, br4800, br9600, br19200, br38400, br57600, br115200 };
    enum TDataBits { dbDefault, db5, db6, db7, db8 };
    enum TParity { paDefault, paNone, paOdd, paEven };
    enum TStopBits { sbDefault, sb1, sb2 };

    // Starts closed, with no path and every line value at its default.
    TSerialPort() = default;
    // Closes an open port; errors of that close are ignored.
    ~TSerialPort();
    TSerialPort(const TSerialPort&) = delete;
    TSerialPort& operator=(const TSerialPort&) = delete;

    QString DeviceName() const { return deviceName_; }
    // Closed port: stores the path for the next open. Open port: the same
    // path (compared case-sensitively) changes nothing; a different one is
    // refused with the open-port error and the old path stays.
    void SetDeviceName(const QString& name);

    // Each value is stored and applied at the next open. While the port is
    // open it is also written to the device at once; if that fails, the
    // stored value and the device stay as they were.
    TBaudRate BaudRate() const { return baudRate_; }
    void SetBaudRate(TBaudRate value);
    TDataBits DataBits() const { return dataBits_; }
    void SetDataBits(TDataBits value);
    TParity Parity() const { return parity_; }
    void SetParity(TParity value);
    TStopBits StopBits() const { return stopBits_; }
    void SetStopBits(TStopBits value);

    // True exactly while the port holds a device descriptor.
    bool Active() const { return fd_ >= 0; }
    // true on a closed port: opens DeviceName() non-blocking, discards both
    // queues and applies the raw line settings; on failure the port is
    // closed again and path and line values are unchanged. A path holding
    // a NUL character is refused before anything is opened.
    // false on an open port: closes it; the port counts as closed even when
    // the close reports an error, which is then raised.
    // Setting the value the port already has does nothing.
    void SetActive(bool value);

    // Hand all bytes to the system in one write and return without waiting
    // for the line. Closed port: the closed-port error, nothing written.
    // Empty data: nothing. A refused write (also a full output queue) or a
    // partial one raises; nothing is retried and the port stays open.
    void WriteAnsiString(const QByteArray& data);
    void WriteByte(quint8 value);

    // Number of received bytes waiting in the system's queue.
    // Closed port: the closed-port error.
    int InputCount();
    // Every byte waiting at this moment, taken out of the queue in order of
    // arrival; empty when there is none. Never waits.
    QByteArray ReadAnsiString();

private:
    void Open();
    void Close();
    void RequireOpen() const;
    void ApplyLineValues(TBaudRate baud, TDataBits bits, TParity parity, TStopBits stop);
    void WriteBytes(const char* data, qsizetype count);

    QString deviceName_;
    TBaudRate baudRate_ = brDefault;
    TDataBits dataBits_ = dbDefault;
    TParity parity_ = paDefault;
    TStopBits stopBits_ = sbDefault;
    int fd_ = -1;
};

}  // namespace serial
