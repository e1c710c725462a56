#pragma once
// The INI file that keeps the program's settings from one run to the next.
//
// Two layers:
//  - TIniContent: the file's text held in memory. It turns the file's bytes
//    into sections and lines (Parse) and the sections and lines back into
//    the bytes of a written file (Serialize). It touches no file, so tests
//    and the fuzzer use it directly.
//  - TIniFile: a TIniContent read from a file when the object is made and
//    written back, whole and atomically, when the caller asks (UpdateFile).
//
// TIniContent decodes the text once into one QString and keeps no copy of
// its lines, since a large file has millions of them: a section holds views
// of the stretches of text where its lines are, and they are found again
// there when needed. Writes are kept beside the text: new values of its
// lines by where the line begins, and the lines and sections that writes
// added. Copies of a TIniContent share the buffers that the views point
// into, and nothing changes those, so the views hold in every copy.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVarLengthArray>

#include <vector>

namespace rtl {

// The encoding a file was read in.
enum class TIniEncoding {
    None,     // no file was read: written as UTF-8 with its mark
    UTF8,     // UTF-8 without a mark: written as UTF-8 with its mark
    UTF8BOM,  // UTF-8 with the mark EF BB BF
    UTF16LE,  // UTF-16 little-endian with the mark FF FE
    UTF16BE,  // UTF-16 big-endian with the mark FE FF
};

class TIniContent {
public:
    // One line of a section: an entry (key=value) or a key without a value.
    struct Line {
        QString key;    // as read (trimmed) or as first written
        QString value;  // empty for a key without a value
        bool hasValue = false;
    };
    struct Section {
        QString name;  // as first met
        std::vector<Line> lines;
    };

    TIniContent() = default;

    // Reads the bytes of a whole file. Raises EEncodingError when the text is
    // read as UTF-8 and is not valid UTF-8. A UTF-16 text of an odd number of
    // bytes loses its last byte.
    static TIniContent Parse(QByteArray bytes);

    // The bytes of a written file: the mark of the encoding, then every section
    // (header, its lines, an empty line), a line feed after every line.
    QByteArray Serialize() const;

    // The value of key in section when both exist and the key's last line
    // holds "=", else def.
    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    // Sets key=value, adding the section after the others and the key after the
    // section's lines when missing; an existing key (its last line) keeps its
    // stored spelling. Raises EArgumentException, changing nothing, when the
    // section, the key or the value holds a carriage return or a line feed.
    void WriteString(const QString& section, const QString& key, const QString& value);

    TIniEncoding Encoding() const { return encoding_; }
    // Every section with its lines, as a written file holds them. A copy made
    // line by line, for checks; reads and writes never need it.
    std::vector<Section> Sections() const;

private:
    // A section as read or added: its name and where its lines are.
    struct Stored {
        QStringView name;  // as first met: in text_, or in addedNames_
        // Stretches of text_ that hold lines of this section only: each from
        // its first line after one of its headers to its last line before
        // the next header.
        QVarLengthArray<QStringView, 1> runs;
    };

    qsizetype find(QStringView section) const;
    qsizetype add(QStringView name);
    template <typename F>
    void forEachLine(qsizetype section, F&& f) const;
    qsizetype offsetOf(QStringView line) const { return line.data() - text_.constData(); }

    TIniEncoding encoding_ = TIniEncoding::None;
    QString text_;                  // the whole text, decoded once and never changed
    QStringList addedNames_;        // of the sections that writes added
    std::vector<Stored> sections_;  // read ones in the order first met, then added ones
    QHash<qsizetype, QString> edits_;              // new values of lines of text_, by where the line begins
    QHash<qsizetype, std::vector<Line>> written_;  // lines that writes added after a section's own
};

class TIniFile {
public:
    // Reads the whole file. A missing file, a folder in its place and a link
    // that leads to no file or to a folder read as an empty file. Raises
    // EFOpenError when the file exists but cannot be opened or read, or is not
    // a regular file (a FIFO, a device, a socket: "Not a regular file"), and
    // EEncodingError for a file read as UTF-8 that is not valid UTF-8.
    explicit TIniFile(const QString& fileName);
    // Never writes and never throws: call UpdateFile to keep changes.
    ~TIniFile() = default;
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    QString ReadString(const QString& section, const QString& key, const QString& def) const {
        return content_.ReadString(section, key, def);
    }
    // Sets the value in memory and the changed flag (also for an unchanged value).
    void WriteString(const QString& section, const QString& key, const QString& value);

    bool Modified() const { return modified_; }
    const QString& FileName() const { return fileName_; }
    const TIniContent& Content() const { return content_; }

    // Replaces the file's whole contents with TIniContent::Serialize(), through a
    // temporary file in the same folder that is renamed over the file, so that
    // a failure leaves the old file as it was. When the file name is a symbolic
    // link, the link's target is replaced. The new file gets the old file's
    // permission bits (and owner, where allowed), or 0666 less the umask.
    // Raises EFCreateError "Cannot create file "%s". %s" when the file is there
    // but the user could not write it in place (its permission, a read-only
    // file system), when it is a folder or not a regular file ("Not a regular
    // file"), when the temporary file cannot be made or cannot replace the
    // file (rename); EWriteError
    // "Stream write error" when the bytes cannot be written in full or flushed
    // to the disk. Clears the changed flag when done.
    void UpdateFile();

private:
    QString fileName_;
    TIniContent content_;
    bool modified_ = false;
};

// The user's home folder: HOME when set and not empty, else the user
// database's entry for the current user, else "".
QString HomeFolder();

}  // namespace rtl
