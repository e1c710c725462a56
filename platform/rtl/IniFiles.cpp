#include "rtl/IniFiles.h"

#include "rtl/SysUtils.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

namespace {

// ---------------------------------------------------------------- lines

// Blanks and control characters.
QStringView trimmed(QStringView s) {
    while (!s.isEmpty() && s.front().unicode() <= 0x20) s = s.sliced(1);
    while (!s.isEmpty() && s.back().unicode() <= 0x20) s.chop(1);
    return s;
}

// Calls f(line) for every line of text, trimmed. Lines end at LF, CR or CR LF.
template <typename F>
void forEachLineOf(QStringView text, F&& f) {
    const QChar* p = text.begin();
    const QChar* const end = text.end();
    while (p != end) {
        const QChar* e = p;
        while (e != end && *e != u'\n' && *e != u'\r') ++e;
        f(trimmed(QStringView(p, e)));
        if (e == end) break;
        p = (*e == u'\r' && e + 1 != end && e[1] == u'\n') ? e + 2 : e + 1;
    }
}

bool isSkipped(QStringView line) { return line.isEmpty() || line.front() == u';'; }

bool isHeader(QStringView line) { return line.size() >= 2 && line.front() == u'[' && line.back() == u']'; }

QStringView headerName(QStringView line) { return trimmed(line.sliced(1, line.size() - 2)); }

// A line that is neither skipped nor a header: key "=" value, or a bare key.
struct Entry {
    QStringView key;
    QStringView value;
    bool hasValue;
};

Entry splitEntry(QStringView line) {
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0) return {line, {}, false};
    return {trimmed(line.first(eq)), trimmed(line.sliced(eq + 1)), true};
}

// ---------------------------------------------------------------- letter case

// Names and keys are compared upper-cased, all letters and not only ASCII
// ones. Qt::CaseInsensitive folds case instead, which differs ("ß" is not
// "SS" there) except where both sides are ASCII.

QString upper(QStringView s) { return s.toString().toUpper(); }

bool isAscii(QStringView s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0x80; });
}

bool sameUpper(QStringView a, QStringView b) {
    if (isAscii(a) && isAscii(b)) return a.compare(b, Qt::CaseInsensitive) == 0;
    return upper(a) == upper(b);
}

// A name as a key of the index that a parse builds: compared and hashed
// upper-cased, and an ASCII one without a copy.
struct UpperName {
    QStringView name;

    friend bool operator==(UpperName a, UpperName b) { return sameUpper(a.name, b.name); }
    friend size_t qHash(UpperName n, size_t seed) {
        if (!isAscii(n.name)) return qHash(upper(n.name), seed);
        QVarLengthArray<char16_t, 64> units;
        for (const QChar c : n.name) units.append(c >= u'a' && c <= u'z' ? c.unicode() - 0x20 : c.unicode());
        return qHash(QStringView(units.data(), units.size()), seed);
    }
};

// ---------------------------------------------------------------- bytes

const QString kNoMapping = QStringLiteral("No mapping for the Unicode character exists in the target multi-byte code page");

// The text of a file's bytes, in the encoding its mark tells.
QString decode(QByteArrayView bytes, TIniEncoding& encoding) {
    auto codec = QStringDecoder::Utf8;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        encoding = TIniEncoding::UTF8BOM;
        bytes = bytes.sliced(3);
    } else if (bytes.startsWith("\xFF\xFE")) {
        encoding = TIniEncoding::UTF16LE;
        codec = QStringDecoder::Utf16LE;
        bytes = bytes.sliced(2);
    } else if (bytes.startsWith("\xFE\xFF")) {
        encoding = TIniEncoding::UTF16BE;
        codec = QStringDecoder::Utf16BE;
        bytes = bytes.sliced(2);
    } else {
        encoding = TIniEncoding::UTF8;
    }
    // A U+FEFF after the mark is text, not a second mark.
    QStringDecoder::Flags flags = QStringDecoder::Flag::ConvertInitialBom;
    if (codec == QStringDecoder::Utf8) {
        // Stateless: a sequence cut off at the end is an error too, not
        // left waiting for more bytes.
        flags |= QStringDecoder::Flag::Stateless;
    } else {
        // UTF-16 units are taken as they are, an unpaired surrogate too, so
        // that it is written back unchanged; an odd last byte is dropped.
        bytes.truncate(bytes.size() & ~qsizetype(1));
    }
    QStringDecoder decoder(codec, flags);
    QString text = decoder(bytes);
    if (decoder.hasError()) throw EEncodingError(kNoMapping);
    return text;
}

// Encodes the written text a chunk at a time, so that it is never held
// whole beside its bytes. A chunk ends at a line end, which splits no
// surrogate pair. The bytes get room for about units characters at once:
// growing step by step would copy them and leave the freed room behind.
class Writer {
public:
    Writer(TIniEncoding encoding, qsizetype units) {
        if (encoding == TIniEncoding::UTF16LE) {
            out_ = "\xFF\xFE";
            encoder_ = QStringEncoder(QStringEncoder::Utf16LE);
        } else if (encoding == TIniEncoding::UTF16BE) {
            out_ = "\xFE\xFF";
            encoder_ = QStringEncoder(QStringEncoder::Utf16BE);
        } else {
            out_ = "\xEF\xBB\xBF";
        }
        out_.reserve(out_.size() + (encoder_.isValid() ? 2 : 1) * units);
        chunk_.reserve(kChunk + 256);
    }

    Writer& operator<<(QStringView s) {
        chunk_ += s;
        return *this;
    }
    Writer& operator<<(QChar c) {
        chunk_ += c;
        return *this;
    }
    void endLine() {
        chunk_ += u'\n';
        if (chunk_.size() >= kChunk) flush();
    }
    QByteArray finish() {
        flush();
        return std::move(out_);
    }

private:
    static constexpr qsizetype kChunk = 1 << 16;

    void flush() {
        // toUtf8 writes an unpaired surrogate as "?"; the UTF-16 encoder keeps it.
        if (encoder_.isValid())
            out_ += QByteArray(encoder_(chunk_));
        else
            out_ += chunk_.toUtf8();
        chunk_.resize(0);
    }

    QStringEncoder encoder_;  // for UTF-16 only
    QString chunk_;
    QByteArray out_;
};

// ---------------------------------------------------------------- files

QByteArray encodePath(const QString& path) { return QFile::encodeName(path); }

std::string dirName(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of symbolic links to the path that a write must replace.
// Returns false with errno set when the chain is too long or unreadable.
bool resolveLinks(std::string& path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        if (hops >= 40) {
            errno = ELOOP;
            return false;
        }
        std::string target(PATH_MAX + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        target.resize(static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/')
            path = target;
        else
            path = dirName(path) + "/" + target;
    }
}

mode_t currentUmask() {
#ifdef __linux__
    // /proc tells the umask without changing it (Linux 4.7 and later).
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask);
    }
#endif
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

QString createErrorText(const QString& path, const QString& reason) {
    return QStringLiteral("Cannot create file \"%1\". %2").arg(path, reason);
}

QString createErrorText(const QString& path, int err) { return createErrorText(path, SysErrorMessage(err)); }

// A FIFO, a device or a socket in the file's place: reading it could wait or
// never end, and replacing it would put a file where the system keeps one.
const QString kNotRegular = QStringLiteral("Not a regular file");

EFOpenError NotRegularError(const QString& fileName) {
    return EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(ExpandFileName(fileName), kNotRegular));
}

}  // namespace

// ==================================================================== TIniContent

// A scan: the index of names that a parse builds would cost more memory
// than the few reads and writes after it save.
qsizetype TIniContent::find(QStringView section) const {
    const auto it = std::find_if(sections_.begin(), sections_.end(),
                                 [&](const Stored& s) { return sameUpper(s.name, section); });
    return it == sections_.end() ? -1 : it - sections_.begin();
}

// name must stay where it is: in text_ or in addedNames_.
qsizetype TIniContent::add(QStringView name) {
    sections_.push_back(Stored{name, {}});
    return static_cast<qsizetype>(sections_.size()) - 1;
}

// Calls f(line, entry) for every line of the section in order, with the
// values that writes gave: its lines in the text, then the lines written
// after them, for which line is a null view.
template <typename F>
void TIniContent::forEachLine(qsizetype section, F&& f) const {
    for (const QStringView run : sections_[static_cast<size_t>(section)].runs)
        forEachLineOf(run, [&](QStringView line) {
            if (isSkipped(line)) return;
            Entry e = splitEntry(line);
            if (const auto edit = edits_.constFind(offsetOf(line)); edit != edits_.cend()) e = {e.key, *edit, true};
            f(line, e);
        });
    if (const auto written = written_.constFind(section); written != written_.cend())
        for (const Line& l : *written) f(QStringView(), Entry{l.key, l.value, true});
}

TIniContent TIniContent::Parse(QByteArray bytes) {
    TIniContent c;
    c.text_ = decode(bytes, c.encoding_);
    bytes = QByteArray();  // a large file is held once, as text
    // Room for every header, made at once: growing would move millions of
    // sections and leave the freed room behind.
    qsizetype headers = 0;
    forEachLineOf(c.text_, [&headers](QStringView line) { headers += isHeader(line); });
    c.sections_.reserve(static_cast<size_t>(headers));
    QHash<UpperName, qsizetype> index;  // into sections_
    index.reserve(headers);
    qsizetype current = -1;              // the section headed last
    bool inRun = false;                  // whether the last line of current's last run came just before
    forEachLineOf(c.text_, [&](QStringView line) {
        if (isSkipped(line)) return;
        if (isHeader(line)) {
            const QStringView name = headerName(line);
            current = index.value(UpperName{name}, -1);
            if (current < 0) {
                current = c.add(name);
                index.insert(UpperName{name}, current);
            }
            inRun = false;
        } else if (current >= 0) {
            auto& runs = c.sections_[static_cast<size_t>(current)].runs;
            if (inRun)
                runs.back() = QStringView(runs.back().begin(), line.end());
            else
                runs.append(line);
            inRun = true;
        }
    });
    return c;
}

QByteArray TIniContent::Serialize() const {
    // Nearly always about the text as read, and an empty line per section.
    Writer out(encoding_, text_.size() + static_cast<qsizetype>(sections_.size()));
    for (qsizetype s = 0; s < static_cast<qsizetype>(sections_.size()); ++s) {
        out << u'[' << sections_[static_cast<size_t>(s)].name << u']';
        out.endLine();
        forEachLine(s, [&out](QStringView, const Entry& e) {
            out << e.key;
            if (e.hasValue) out << u'=' << e.value;
            out.endLine();
        });
        out.endLine();
    }
    return out.finish();
}

std::vector<TIniContent::Section> TIniContent::Sections() const {
    std::vector<Section> all;
    for (qsizetype s = 0; s < static_cast<qsizetype>(sections_.size()); ++s) {
        Section& section = all.emplace_back(Section{sections_[static_cast<size_t>(s)].name.toString(), {}});
        forEachLine(s, [&section](QStringView, const Entry& e) {
            section.lines.push_back(Line{e.key.toString(), e.value.toString(), e.hasValue});
        });
    }
    return all;
}

QString TIniContent::ReadString(const QString& section, const QString& key, const QString& def) const {
    const qsizetype s = find(section);
    QString value = def;
    if (s >= 0)
        forEachLine(s, [&](QStringView, const Entry& e) {
            if (sameUpper(e.key, key)) value = e.hasValue ? e.value.toString() : def;
        });
    return value;
}

void TIniContent::WriteString(const QString& section, const QString& key, const QString& value) {
    // A line break would end the line there and start another in the file.
    for (const QString* text : {&section, &key, &value})
        if (text->contains(QLatin1Char('\n')) || text->contains(QLatin1Char('\r')))
            throw EArgumentException(QStringLiteral("A configuration entry cannot contain a line break"));
    qsizetype s = find(section);
    if (s < 0) {
        addedNames_.append(section);
        s = add(addedNames_.constLast());
    }
    // The key's last line is the one a read finds, so it takes the value.
    std::vector<Line>& written = written_[s];
    for (auto l = written.rbegin(); l != written.rend(); ++l) {
        if (sameUpper(l->key, key)) {
            l->value = value;
            return;
        }
    }
    QStringView last;
    forEachLine(s, [&](QStringView line, const Entry& e) {
        if (sameUpper(e.key, key)) last = line;
    });
    if (last.isNull())
        written.push_back(Line{key, value, true});
    else
        edits_.insert(offsetOf(last), value);
}

// ==================================================================== TIniFile

TIniFile::TIniFile(const QString& fileName) : fileName_(fileName) {
    const QByteArray path = encodePath(fileName_);
    // Opened without waiting, so that a FIFO with no writer cannot hold
    // start-up; what is not a regular file is refused before any read.
    struct stat st {};
    const int fd = OpenForReadNoWait(path, st);
    if (fd < 0) {
        const int err = errno;
        // No file (also a link to nowhere, a link loop, or a path through a
        // non-folder): an empty file.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EISDIR) return;
        if (err == ENXIO && ::stat(path.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            throw NotRegularError(fileName_);  // a socket
        throw FileOpenError(fileName_, err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return;  // a folder (or a link to one) in the file's place
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw NotRegularError(fileName_);
    }
    if (!ClearNoWait(fd)) {
        const int err = errno;
        ::close(fd);
        throw FileOpenError(fileName_, err);
    }
    // Read in place: one byte more than the size, so that the end shows
    // without growing the buffer.
    QByteArray bytes;
    bytes.resize(static_cast<qsizetype>(std::max<off_t>(st.st_size, 0)) + 1);
    qsizetype got = 0;
    for (;;) {
        if (got == bytes.size()) bytes.resize(got * 2);  // the file grew meanwhile
        const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (n > 0) {
            got += n;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            throw FileOpenError(fileName_, err);
        }
    }
    ::close(fd);
    bytes.truncate(got);
    content_ = TIniContent::Parse(std::move(bytes));
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    content_.WriteString(section, key, value);
    modified_ = true;
}

// Not QSaveFile: it replaces a device that a link leads to, and a link loop's
// own link, and its errors do not carry the system's error number that the
// messages name.
void TIniFile::UpdateFile() {
    const QString fullPath = ExpandFileName(fileName_);
    const QByteArray bytes = content_.Serialize();

    std::string target = encodePath(fileName_).toStdString();
    if (!resolveLinks(target)) throw EFCreateError(createErrorText(fullPath, errno));

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) throw EFCreateError(createErrorText(fullPath, EISDIR));
    if (exists && !S_ISREG(old.st_mode)) throw EFCreateError(createErrorText(fullPath, kNotRegular));
    // The rename needs only the folder's permission; the file's own must
    // allow the write as well, as it would for a write in place. Plain
    // access(): the program is not set-id, so real and effective ids agree,
    // and AT_EACCESS would need faccessat2, which some sandboxes refuse.
    if (exists && ::access(target.c_str(), W_OK) != 0)
        throw EFCreateError(createErrorText(fullPath, errno));

    std::string tmp = dirName(target) + "/." + baseName(target) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw EFCreateError(createErrorText(fullPath, errno));

    bool fdOpen = true;
    auto fail = [&](auto&& error) {
        if (fdOpen) ::close(fd);
        ::unlink(tmp.c_str());
        throw error;
    };

    // Permissions (and, where allowed, owner) of the file being replaced.
    if (exists) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)::fchown(fd, old.st_uid, old.st_gid);  // allowed for root only; best effort
        (void)::fchmod(fd, old.st_mode & 07777);
    } else {
        (void)::fchmod(fd, 0666 & ~currentUmask());
    }

    const QString writeError = QStringLiteral("Stream write error");
    ssize_t n;
    do {
        n = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(bytes.size())) fail(EWriteError(writeError));
    if (::fsync(fd) != 0) fail(EWriteError(writeError));
    fdOpen = false;
    if (::close(fd) != 0) fail(EWriteError(writeError));
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail(EFCreateError(createErrorText(fullPath, errno)));

    // Make the rename itself durable; a failure here changes nothing for the caller.
    const int dfd = ::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    modified_ = false;
}

QString HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return QFile::decodeName(home);

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::string buf(static_cast<size_t>(size), '\0');
    for (;;) {
        struct passwd pw;
        struct passwd* result = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr) return QString();
        return QFile::decodeName(result->pw_dir);
    }
}

}  // namespace rtl
