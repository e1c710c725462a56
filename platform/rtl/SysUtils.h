#pragma once
// Runtime-library basics: the exception classes every layer raises, and the
// system's text for an error number.

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <exception>
#include <string>

namespace rtl {

// Base of every error the program raises; carries a 16-bit text message
// and the class name that start-up failures report.
class Exception : public std::exception {
public:
    explicit Exception(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}
    const QString& Message() const { return message_; }
    virtual const char* ClassName() const { return "Exception"; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

#define RTL_EXCEPTION(Name, Base)                                        \
    class Name : public Base {                                           \
    public:                                                              \
        using Base::Base;                                                \
        const char* ClassName() const override { return #Name; }         \
    }

RTL_EXCEPTION(EStreamError, Exception);
RTL_EXCEPTION(EFOpenError, EStreamError);
RTL_EXCEPTION(EFCreateError, EStreamError);
RTL_EXCEPTION(EReadError, EStreamError);
RTL_EXCEPTION(EWriteError, EStreamError);
RTL_EXCEPTION(EEncodingError, Exception);
RTL_EXCEPTION(EDirectoryNotFoundException, Exception);
RTL_EXCEPTION(EFileTooLarge, Exception);
RTL_EXCEPTION(EArgumentException, Exception);

// The system's text for an error number, or "System error: %4x" when the
// system has none.
QString SysErrorMessage(int errorCode);

// The error for a file that cannot be opened, naming its full path.
EFOpenError FileOpenError(const QString& fileName, int errorCode);

// Opens path for reading without waiting in the open, which a named pipe
// with no writer or a terminal waiting for its carrier would do, and fills
// st with what it is. The descriptor is still non-blocking; -1 with errno
// set when the open or the fstat fails (nothing is left open then).
int OpenForReadNoWait(const QByteArray& path, struct stat& st);
// Lets reads on fd wait again; false with errno set when it can't.
bool ClearNoWait(int fd);

// The full path of a file name: a relative name is taken from the current folder.
QString ExpandFileName(const QString& fileName);

}  // namespace rtl
