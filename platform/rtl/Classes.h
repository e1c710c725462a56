#pragma once
// Streams of the runtime library.

#include <QString>
#include <QtGlobal>

namespace rtl {

// A file opened for reading only, without a lock on it.
class TFileStream {
public:
    // Raises EFOpenError "Cannot open file "%s". %s" (the full path, the
    // system's text) when the file cannot be opened. The open never waits,
    // and what has no size to read up to is refused with the same error and
    // a reason in place of the system's text: a folder, a named pipe, a
    // socket, a device without a size (such as /dev/zero).
    explicit TFileStream(const QString& fileName);
    ~TFileStream();
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // The file's size in bytes (0 when the system cannot tell).
    qint64 Size() const;
    // Bytes read so far from the start of the file.
    qint64 Position() const;
    // Reads up to count bytes into buffer; returns the bytes delivered: fewer
    // only at the end of the file, 0 at the end and also on a read error
    // (nothing is raised).
    qint64 Read(void* buffer, qint64 count);

    const QString& FileName() const { return fileName_; }

private:
    QString fileName_;
    int fd_ = -1;
    qint64 position_ = 0;
};

}  // namespace rtl
