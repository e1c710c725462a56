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

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <utility>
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
    friend struct IniText;

    // The text stays as it was read, UTF-8 as its bytes, and is never copied
    // line by line: a section is a chain of runs, each from one of its header
    // lines up to the next header of another section, and its lines are
    // found again in them when needed. Writes are kept beside the text. So
    // memory is the file's own size and a few words per section.
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    struct Parsed {
        std::uint32_t firstRun;
        std::uint32_t lastRun;
    };

    TIniEncoding encoding_ = TIniEncoding::None;
    QByteArray utf8_;     // a UTF-8 file's bytes, checked; the text begins at textFrom_
    qsizetype textFrom_ = 0;
    QString utf16_;       // a UTF-16 file's text
    std::vector<qsizetype> runStart_;     // where the run's first header line begins in the text
    std::vector<std::uint32_t> runNext_;  // the section's next run, or kNone
    std::vector<Parsed> parsed_;          // sections of the text, in the order first met
    std::vector<std::uint64_t> slots_;    // hash table of parsed_ by upper-cased name
    std::vector<std::pair<qsizetype, QString>> edits_;     // line (where it begins) -> new value, sorted
    std::map<std::uint32_t, std::vector<Line>> appended_;  // lines written into parsed sections
    std::vector<Section> added_;          // sections written, after the parsed ones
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
